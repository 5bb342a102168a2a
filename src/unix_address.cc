#include "unix_address.h"

#include <sys/socket.h>

#include <cstring>
#include <stdexcept>

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    throw std::length_error("socket path is longer than a Unix socket address holds (" +
                            std::to_string(sizeof addr.sun_path - 1) + " bytes): " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}
