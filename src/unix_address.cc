#include "unix_address.h"

#include "file_removal.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    throw std::length_error("socket path is longer than a Unix socket address holds (" +
                            std::to_string(sizeof addr.sun_path - 1) + " bytes): " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

UnixAddress::UnixAddress(const std::string& path) {
  if (path.size() < sizeof addr_.sun_path) {
    addr_ = unix_address(path);
    return;
  }
  // Deep installs on shared file systems are common: the directory is opened by its full path
  // (which has no such limit) and the socket named relative to it.
  const std::filesystem::path full = path;
  dir_ = UniqueFd(::open(full.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir_) throw std::system_error(errno, std::generic_category(), "cannot open the directory of " + path);
  const std::string shortened = (held_directory_path(dir_.get()) / full.filename()).string();
  if (shortened.size() >= sizeof addr_.sun_path)
    throw std::length_error("socket name is longer than a Unix socket address holds (" +
                            std::to_string(sizeof addr_.sun_path - 1) + " bytes): " + path);
  addr_ = unix_address(shortened);
}
