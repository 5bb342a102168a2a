#include "port_use.h"

#include "unique_fd.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

bool check_port_is_used(int port, const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0 || !found)
    throw PortTestError("cannot resolve " + host + ": " + (rc ? ::gai_strerror(rc) : "no address"));
  sockaddr_in addr = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
  ::freeaddrinfo(found);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) throw PortTestError(std::string("cannot open a socket to test a port: ") + std::strerror(errno));
  return ::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
}
