#include "uds_client.h"

#include "signal_wait.h"
#include "unix_address.h"

#include <poll.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <system_error>

UDSClient::UDSClient(const std::string& path) {
  const UnixAddress addr(path);
  sock_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock_) throw std::system_error(errno, std::generic_category(), "socket");
  if (::connect(sock_.get(), addr.get(), addr.size()) != 0)
    throw std::system_error(errno, std::generic_category(), "connect " + path);
}

bool UDSClient::write(std::string_view msg) {
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!msg.empty()) {
    ssize_t n = ::send(sock_.get(), msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      std::vector<pollfd> out{{sock_.get(), POLLOUT, 0}};
      if (main_poll(out, deadline) == 0) return false;
      continue;
    }
    if (n <= 0) return false;
    msg.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}
