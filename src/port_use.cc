/*
 * Tests a TCP port by binding a new IPv4 socket to it on the resolved host; the socket closes on
 * return, so the port is held only for the test. Resolver errors get their own category, so
 * gai_strerror words them.
 */
#include "port_use.h"

#include "unique_fd.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace {
// getaddrinfo's own codes, in gai_strerror's words.
class ResolverCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "resolver"; }
  std::string message(int code) const override { return ::gai_strerror(code); }
};

// One static instance, since error categories compare by address.
const std::error_category& resolver_category() {
  static ResolverCategory category;
  return category;
}
}  // namespace

bool check_port_is_used(int port, const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0 || !found)
    throw std::system_error(rc ? rc : EAI_NONAME, resolver_category(), "cannot resolve " + host);
  // Only the first IPv4 address is tested, copied out before freeaddrinfo frees the list.
  sockaddr_in addr = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
  ::freeaddrinfo(found);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) throw std::system_error(errno, std::system_category(), "cannot open a socket to test a port");
  return ::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
}
