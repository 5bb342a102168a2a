// The client key's password: read through GetChar of the key-password library, handed to
// OpenSSL as exactly the password, without the zero bytes after it, and overwritten after use.
// Shared by the agent's command-line channel and the HTTPS posting library, so both load the
// same keys.
#pragma once

#include <dlfcn.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace key_password {

// The `length` bytes, zero-filled, that GetChar of the library at `so_path` fills for the
// workspace `work_path` (given a trailing "/" when it has none): the password, its terminating
// zero and zeros after it; empty when GetChar fails. Throws std::runtime_error when the library
// can't be loaded or has no GetChar.
inline std::vector<char> read(std::string work_path, const std::string& so_path, std::size_t length = 64) {
  if (work_path.empty() || work_path.back() != '/') work_path += '/';
  void* lib = ::dlopen(so_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) throw std::runtime_error("Failed to load the key-password library: " + std::string(::dlerror()));
  using GetCharFn = int (*)(const char*, char*, int);
  auto get_char = reinterpret_cast<GetCharFn>(::dlsym(lib, "GetChar"));
  if (!get_char) {
    std::string reason = ::dlerror();
    ::dlclose(lib);
    throw std::runtime_error("The key-password library has no GetChar: " + reason);
  }
  std::vector<char> buffer(length, 0);
  int rc = get_char(work_path.c_str(), buffer.data(), static_cast<int>(buffer.size()));
  ::dlclose(lib);
  if (rc != 0) {
    volatile char* p = buffer.data();
    for (std::size_t i = 0; i < buffer.size(); ++i) p[i] = 0;
    buffer.clear();
  }
  return buffer;
}

// OpenSSL's password callback; `userdata` is the std::vector<char> that read() returned. The
// password ends at its first zero byte: a key whose encryption depends on the password's
// length (scrypt, the traditional PEM encryption) opens only with exactly those bytes.
inline int callback(char* buf, int size, int, void* userdata) {
  auto* password = static_cast<const std::vector<char>*>(userdata);
  if (password->empty()) return 0;  // GetChar failed: no password
  const std::size_t n = ::strnlen(password->data(), password->size());
  if (n > static_cast<std::size_t>(size)) return 0;
  std::memcpy(buf, password->data(), n);
  return static_cast<int>(n);
}

}  // namespace key_password

// The agent's names for the reader and the overwrite.
// The 64-byte buffer GetChar fills, password first and zero bytes after; empty on failure.
// Throws when the library can't be loaded or has no GetChar. The TLS layer takes it through
// key_password::callback, which hands on the password without the zeros.
inline std::vector<char> decrypt_key_password(std::string work_path, const std::string& so_path,
                                              std::size_t command_len = 64) {
  return key_password::read(std::move(work_path), so_path, command_len);
}

// Overwrites a secret with "0" characters before it is released.
inline void wipe(std::vector<char>& secret) {
  volatile char* p = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) p[i] = '0';
}
