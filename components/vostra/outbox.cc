#include "outbox.h"

#include "trace_codec.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vostra {

namespace {
// A Unix stream socket queues a write in buffers of at most this size (and at most half its send
// buffer); a write of one buffer is taken whole or not at all. A longer text goes out in several,
// which the master puts together again at the terminator.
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
  // Before any text: this connection ends its texts itself, however long a write may pause.
  pending_.assign(1, trace_codec::TEXT_END);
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

bool Outbox::send_framed(std::string_view bytes) {
  if (!connect_if_needed() || !write_pending()) return false;
  std::size_t n = std::min(bytes.size(), max_write_);
  ssize_t sent = ::send(fd_, bytes.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) close_connection();
    return false;
  }
  pending_.assign(bytes.substr(static_cast<std::size_t>(sent)));
  write_pending();
  return true;
}

bool Outbox::offer(std::string_view text) {
  framed_.assign(text);
  framed_ += trace_codec::TEXT_END;
  return send_framed(framed_);
}

bool Outbox::offer_all(std::deque<std::string>& texts) {
  while (!texts.empty()) {
    framed_.clear();
    std::size_t n = 0;
    while (n < texts.size() && (n == 0 || framed_.size() + texts[n].size() + 1 <= max_write_)) {
      framed_ += texts[n++];
      framed_ += trace_codec::TEXT_END;
    }
    if (!send_framed(framed_)) return false;
    texts.erase(texts.begin(), texts.begin() + static_cast<long>(n));
  }
  return true;
}

}  // namespace vostra
