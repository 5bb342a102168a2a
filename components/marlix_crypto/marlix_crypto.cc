/*
 * Keeps a password at rest in a workspace folder and gives it back. seal_password draws a fresh
 * random 32-byte key and 12-byte nonce, encrypts the password with AES-256-GCM bound to a fixed
 * associated-data label, and writes the key to one file and nonce, ciphertext and tag to another,
 * each created anew with mode 0600. GetChar reads both files, checks their sizes, decrypts and
 * checks the tag, then copies the text into the caller's buffer with zeros after it. Key and
 * plaintext sit in Secret holders, which wipe their bytes when they leave scope, on returns and on
 * exceptions alike.
 */
#include "marlix_crypto.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {
// The sealed file is laid out as nonce, ciphertext, tag; GCM ciphertext is as long as the
// plaintext, so a 10-byte password seals to 12 + 10 + 16 = 38 bytes.
constexpr std::size_t KEY_LEN = 32, NONCE_LEN = 12, TAG_LEN = 16;
constexpr const char* KEY_FILE = "key";
constexpr const char* SEALED_FILE = "sealed";
// Authenticated but never stored: both sides must use the same text, and a file sealed under
// another label fails the tag check in GetChar with 5.
constexpr const char* AAD = "marlix client password v1";

// Frees the context on every exit, including the early false of the && chains below.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Wiped before release.
struct Secret {
  std::vector<unsigned char> bytes;
  // Wipes the vector's current buffer before the vector releases it.
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Reads the whole file; an empty file gives true with no bytes, so callers check the length
// themselves.
bool read_file(const std::string& path, std::vector<unsigned char>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The old file is removed first so that O_EXCL creation succeeds and the new file gets mode 0600
// whatever the old one had; O_EXCL also makes the open fail if the path reappears in between.
void write_private(const std::string& path, const unsigned char* data, std::size_t len) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  // One write; a short write counts as failure, and the descriptor is closed before any throw.
  bool ok = ::write(fd, data, len) == static_cast<ssize_t>(len);
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + path);
}

// "/tmp/ws" becomes "/tmp/ws/" and "/tmp/ws/" stays as is; an empty path becomes "/".
std::string slash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}
}  // namespace

// Returns 1 for bad arguments, 2 for a missing or wrongly sized key, 3 for a sealed file shorter
// than nonce plus tag, 4 when the buffer is too small, 5 when decryption or the tag check fails,
// and 6 for a zero byte inside the password.
extern "C" int GetChar(const char* work_path, char* buffer, int length) {
  if (!work_path || !buffer || length <= 0) return 1;
  std::string dir = slash(work_path);
  Secret key;
  std::vector<unsigned char> sealed;
  if (!read_file(dir + KEY_FILE, key.bytes) || key.bytes.size() != KEY_LEN) return 2;
  if (!read_file(dir + SEALED_FILE, sealed) || sealed.size() < NONCE_LEN + TAG_LEN) return 3;
  const std::size_t text_len = sealed.size() - NONCE_LEN - TAG_LEN;
  // Room is needed for the terminator: a 10-byte password needs a length of at least 11; a length
  // of 10 returns 4.
  if (text_len + 1 > static_cast<std::size_t>(length)) return 4;

  Secret plain;
  // One spare byte, so the output pointer handed to the final call stays inside the buffer even
  // when n equals text_len.
  plain.bytes.resize(text_len + 1);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0, fin = 0;
  const unsigned char* nonce = sealed.data();
  const unsigned char* text = sealed.data() + NONCE_LEN;
  unsigned char* tag = sealed.data() + NONCE_LEN + text_len;
  // The order matters: the cipher first, then the nonce length, then key and nonce, then the
  // associated data (null output), then the ciphertext, and the expected tag before the final
  // call, which fails on a mismatch.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_LEN, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(AAD),
                              static_cast<int>(std::strlen(AAD))) == 1 &&
            EVP_DecryptUpdate(ctx.get(), plain.bytes.data(), &n, text, static_cast<int>(text_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_LEN, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), plain.bytes.data() + n, &fin) == 1;
  if (!ok) return 5;  // tampered with, or sealed under another key
  // A zero inside would cut the password short once it is read as a C string, so such a text is
  // refused.
  if (std::memchr(plain.bytes.data(), 0, text_len)) return 6;
  // Zeroing the whole buffer first terminates the copied text and clears what the caller left
  // there.
  std::memset(buffer, 0, static_cast<std::size_t>(length));
  std::memcpy(buffer, plain.bytes.data(), text_len);
  return 0;
}

void seal_password(const std::string& work_dir, const std::string& password) {
  std::string dir = slash(work_dir);
  ::mkdir(dir.c_str(), 0700);
  if (::chmod(dir.c_str(), 0700) != 0) throw std::runtime_error("cannot use workspace " + dir);
  Secret key;
  key.bytes.resize(KEY_LEN);
  std::vector<unsigned char> sealed(NONCE_LEN + password.size() + TAG_LEN);
  // The nonce is drawn straight into the first 12 bytes of the sealed image.
  if (RAND_bytes(key.bytes.data(), KEY_LEN) != 1 || RAND_bytes(sealed.data(), NONCE_LEN) != 1)
    throw std::runtime_error("no random bytes");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0, fin = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_LEN, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), sealed.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(AAD),
                              static_cast<int>(std::strlen(AAD))) == 1 &&
            EVP_EncryptUpdate(ctx.get(), sealed.data() + NONCE_LEN, &n,
                              reinterpret_cast<const unsigned char*>(password.data()),
                              static_cast<int>(password.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), sealed.data() + NONCE_LEN + n, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_LEN,
                                sealed.data() + NONCE_LEN + password.size()) == 1;
  if (!ok) throw std::runtime_error("sealing failed");
  // The key goes first; a failure between the two writes leaves a new key beside an older or
  // missing sealed file, which GetChar then answers with 5 or 3.
  write_private(dir + KEY_FILE, key.bytes.data(), key.bytes.size());
  write_private(dir + SEALED_FILE, sealed.data(), sealed.size());
}
