/*
 * Connects a non-blocking Unix stream socket to a path and writes whole messages through it. When
 * a call returns EAGAIN it waits through main_wait and main_poll, which keep dispatching pending
 * SIGINT and SIGTERM to the installed handler. The constructor gives up at its patience deadline
 * or as soon as signal_count changes. write allows one message five seconds in all, and records
 * why it failed and how far it got.
 */
#include "uds_client.h"

#include "unix_address.h"

#include <poll.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

UDSClient::UDSClient(const std::string& path, Seconds patience) {
  const UnixAddress addr(path);
  // Non-blocking: a full backlog answers EAGAIN at once instead of holding the main thread,
  // and with it the signals, until the master accepts again.
  sock_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock_) throw std::system_error(errno, std::generic_category(), "socket");
  // Patience is measured once, from before the first attempt, not per retry.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(patience);
  const unsigned signals = signal_count();
  while (::connect(sock_.get(), addr.get(), addr.size()) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN || Clock::now() >= deadline || signal_count() != signals)
      throw std::system_error(error, std::generic_category(), "connect " + path);
    // Sleeps in slices of at most 50 ms, serving signals meanwhile, then tries connect again; the
    // signal check above ends the loop once one has arrived.
    main_wait(-1, std::min(deadline, Clock::now() + std::chrono::milliseconds(50)));
  }
}

bool UDSClient::write(std::string_view msg) {
  // One deadline for the whole message: progress on a partial send does not extend it.
  auto deadline = Clock::now() + std::chrono::seconds(5);
  const std::size_t size = msg.size();
  failure_.clear();
  partly_sent_ = false;
  auto fail = [&](const std::string& why) {
    failure_ = why;
    // Partly sent means some prefix was already removed from msg; e.g. 3 of 10 bytes sent leaves 7
    // and sets it.
    partly_sent_ = msg.size() != size;
    return false;
  };
  while (!msg.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE.
    ssize_t n = ::send(sock_.get(), msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      std::vector<pollfd> out{{sock_.get(), POLLOUT, 0}};
      // main_poll returns 0 only when the deadline passed with the socket still unwritable.
      if (main_poll(out, deadline) == 0)
        return fail("it read nothing for 5 s; " + std::to_string(size - msg.size()) + " of " + std::to_string(size) +
                    " bytes were sent");
      continue;
    }
    // A send of zero bytes with bytes left counts as failure, so the loop cannot spin.
    if (n <= 0) return fail(n < 0 ? std::strerror(errno) : "nothing was sent");
    msg.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}
