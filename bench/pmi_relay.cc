// PMI relay: what the relay adds to one PMI exchange. A client sends a 64-byte request and waits
// for a 64-byte answer, as the PMI client of a rank does, once over a plain socket pair and once
// through the relay. Prints microseconds per round trip for both.
#include "pmi_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {
constexpr int ROUNDS = 20000;

// Answers every 64-byte request on `fd` with 64 bytes until it closes.
void echo(int fd) {
  char buf[64];
  for (;;) {
    std::size_t got = 0;
    while (got < sizeof buf) {
      ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
      if (n <= 0) return;
      got += static_cast<std::size_t>(n);
    }
    if (::send(fd, buf, sizeof buf, MSG_NOSIGNAL) != sizeof buf) return;
  }
}

// Microseconds per request and answer on `fd`.
double round_trips(int fd) {
  char buf[64] = "cmd=get kvsname=kvs_1 key=-bcast-1-0\n";
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < ROUNDS; ++i) {
    ::send(fd, buf, sizeof buf, MSG_NOSIGNAL);
    std::size_t got = 0;
    while (got < sizeof buf) {
      ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
      if (n <= 0) return -1;
      got += static_cast<std::size_t>(n);
    }
  }
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / ROUNDS;
}
}  // namespace

int main() {
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  UniqueFd client(sv[0]), launcher(sv[1]);
  std::thread plain([&] { echo(launcher.get()); });
  double direct = round_trips(client.get());
  client.reset();
  plain.join();

  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  launcher.reset(sv[0]);
  auto relay = std::make_unique<PmiRelay>(UniqueFd(sv[1]));
  std::thread relayed([&] { echo(launcher.get()); });
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(relay->address().substr(relay->address().find(':') + 1))));
  UniqueFd workload(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(workload.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  double through = round_trips(workload.get());
  workload.reset();
  relayed.join();
  std::printf("PMI round trip of 64 bytes each way, %d rounds:\n", ROUNDS);
  std::printf("  socket pair:        %.1f us\n", direct);
  std::printf("  through the relay:  %.1f us (+%.1f us)\n", through, through - direct);
  return 0;
}
