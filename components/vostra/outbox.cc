#include "outbox.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vostra {

namespace {
// A Unix stream socket queues a write in buffers of at most this size (and at most half its send
// buffer); a write of one buffer is taken whole or not at all, so the master never receives half
// a text. Larger ones could be cut between two of its receives.
constexpr std::size_t KERNEL_UNIT = 16 * 1024;
}  // namespace

Outbox::~Outbox() { close_connection(); }

void Outbox::close_connection() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pending_.clear();  // a new connection starts clean: the master sorted the old one's bytes already
}

bool Outbox::connect_if_needed() {
  if (fd_ >= 0) return true;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name = path_;
  int dir = -1;
  if (name.size() >= sizeof addr.sun_path) {
    // A deep root: the socket is named through a descriptor of its directory, held for the connect.
    const std::size_t slash = path_.rfind('/');
    if (slash == std::string::npos) return false;
    dir = ::open(path_.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    name = "/proc/self/fd/" + std::to_string(dir) + path_.substr(slash);
  }
  int s = name.size() < sizeof addr.sun_path ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0) : -1;
  if (s >= 0) std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
  const bool connected = s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (dir >= 0) ::close(dir);
  if (!connected) {
    if (s >= 0) ::close(s);
    return false;
  }
  fd_ = s;
  int sndbuf = 0;
  socklen_t len = sizeof sndbuf;
  max_write_ = KERNEL_UNIT;
  if (::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) == 0 && sndbuf > 0)
    max_write_ = std::min<std::size_t>(KERNEL_UNIT, static_cast<std::size_t>(sndbuf) / 4);
  return true;
}

bool Outbox::write_pending() {
  while (!pending_.empty()) {
    std::size_t n = std::min(pending_.size(), max_write_);
    ssize_t sent = ::send(fd_, pending_.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) close_connection();
      return false;
    }
    pending_.erase(0, static_cast<std::size_t>(sent));
  }
  return true;
}

bool Outbox::offer(std::string_view text) {
  if (!connect_if_needed() || !write_pending()) return false;
  // A text longer than one unit (none is, by construction) still goes out whole, in order.
  std::size_t n = std::min(text.size(), max_write_);
  ssize_t sent = ::send(fd_, text.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) close_connection();
    return false;
  }
  pending_.assign(text.substr(static_cast<std::size_t>(sent)));
  write_pending();
  return true;
}

}  // namespace vostra

namespace vostra {

bool Outbox::offer_all(std::deque<std::string>& texts) {
  while (!texts.empty()) {
    if (!connect_if_needed() || !write_pending()) return false;
    std::string batch = std::move(texts.front());
    std::size_t n = 1;
    while (n < texts.size() && batch.size() + texts[n].size() <= max_write_) batch += texts[n++];
    if (!offer(batch)) {
      // Nothing went out: put the first back as it was.
      texts.front() = batch.substr(0, batch.size() - [&] {
        std::size_t rest = 0;
        for (std::size_t i = 1; i < n; ++i) rest += texts[i].size();
        return rest;
      }());
      return false;
    }
    texts.erase(texts.begin(), texts.begin() + static_cast<long>(n));
  }
  return true;
}

}  // namespace vostra
