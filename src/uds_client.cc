#include "uds_client.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <system_error>

UDSClient::UDSClient(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    throw std::length_error("socket path is longer than a Unix socket address holds (" +
                            std::to_string(sizeof addr.sun_path - 1) + " bytes): " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  sock_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock_) throw std::system_error(errno, std::generic_category(), "socket");
  if (::connect(sock_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::system_error(errno, std::generic_category(), "connect " + path);
}

bool UDSClient::write(std::string_view msg) {
  while (!msg.empty()) {
    ssize_t n = ::send(sock_.get(), msg.data(), msg.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    msg.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}
