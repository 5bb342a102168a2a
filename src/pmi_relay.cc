#include "pmi_relay.h"

#include "log.h"
#include "rank_env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace {
[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Bytes read from one side and not yet written to the other, in the order they came.
struct Leg {
  static constexpr std::size_t CAPACITY = 64 * 1024;
  std::array<char, CAPACITY> data;
  std::size_t begin = 0, end = 0;
  bool closed = false;  // the source sent its last byte (or failed)

  bool empty() const { return begin == end; }
  bool has_room() const { return end < CAPACITY || begin > 0; }

  // Reads what `from` has; a closed or failed source ends the leg.
  void fill(int from) {
    if (begin == end) begin = end = 0;
    if (end == CAPACITY) {
      std::memmove(data.data(), data.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    ssize_t n = ::recv(from, data.data() + end, CAPACITY - end, MSG_DONTWAIT);
    if (n > 0)
      end += static_cast<std::size_t>(n);
    else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      closed = true;
  }

  // Writes what the leg holds to `to` as far as it takes it; false once `to` takes nothing more.
  bool drain(int to, std::atomic<std::size_t>& count) {
    while (!empty()) {
      ssize_t n = ::send(to, data.data() + begin, end - begin, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        begin += static_cast<std::size_t>(n);
        count += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      }
    }
    return true;
  }

  // What to wait for on the source side, and on the destination side.
  short source_events() const { return !closed && has_room() ? POLLIN : 0; }
  short destination_events() const { return empty() ? 0 : POLLOUT; }
};

// An IPv4 socket address as /proc/net/tcp shows it: the address's bytes as one native hex
// number, then the port.
std::string proc_net_key(const sockaddr_in& a) {
  char key[16];
  std::snprintf(key, sizeof key, "%08X:%04X", static_cast<unsigned>(a.sin_addr.s_addr),
                static_cast<unsigned>(ntohs(a.sin_port)));
  return key;
}
}  // namespace

std::unique_ptr<PmiRelay> PmiRelay::from_environment() {
  auto text = get_env("PMI_FD");
  if (!text || text->empty()) return nullptr;
  const std::optional<long> fd = to_integer(text);
  struct stat st {};
  if (!fd || *fd < 0 || *fd > INT_MAX || ::fstat(static_cast<int>(*fd), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    LOG_WARNING("PMI_FD holds \"{}\", which names no socket of this process: no PMI relay", *text);
    return nullptr;
  }
  UniqueFd launcher(static_cast<int>(*fd));
  // The debug server and the workload must never hold the launcher's end themselves.
  ::fcntl(launcher.get(), F_SETFD, FD_CLOEXEC);
  return std::make_unique<PmiRelay>(std::move(launcher));
}

PmiRelay::PmiRelay(UniqueFd launcher) : launcher_(std::move(launcher)) {
  // MPICH's simple PMI client reaches a port only over TCP, as host:port.
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener_) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  if (::listen(listener_.get(), 4) != 0) fail("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail("getsockname");
  address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) fail("eventfd");
  thread_ = std::thread([this] { agentlog::run_thread("pmi", [this] { run(); }); });
}

PmiRelay::~PmiRelay() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

bool PmiRelay::peer_is_ours(int conn) {
  sockaddr_in self{}, peer{};
  socklen_t len = sizeof self;
  if (::getsockname(conn, reinterpret_cast<sockaddr*>(&self), &len) != 0 || self.sin_family != AF_INET) return false;
  len = sizeof peer;
  if (::getpeername(conn, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) return false;
  // The peer's own socket is the one whose local end is our remote end and back.
  const std::string local = proc_net_key(peer), remote = proc_net_key(self);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state, queues, timer, retransmits;
    long uid = -1;
    if (!(fields >> slot >> from >> to >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (from == local && to == remote) return uid == static_cast<long>(::geteuid());
  }
  return false;
}

void PmiRelay::run() {
  UniqueFd workload;
  auto up = std::make_unique<Leg>();    // workload to launcher
  auto down = std::make_unique<Leg>();  // launcher to workload
  enum { WAKE, LISTENER, LAUNCHER, WORKLOAD };
  for (;;) {
    std::array<pollfd, 4> fds{};
    fds[WAKE] = {wake_.get(), POLLIN, 0};
    fds[LISTENER] = {listener_ ? listener_.get() : -1, POLLIN, 0};
    short launcher_events = down->source_events() | up->destination_events();
    fds[LAUNCHER] = {launcher_events ? launcher_.get() : -1, launcher_events, 0};
    short workload_events = up->source_events() | down->destination_events();
    fds[WORKLOAD] = {workload && workload_events ? workload.get() : -1, workload_events, 0};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      LOG_ERROR("PMI relay: poll failed: {}", std::strerror(errno));
      break;
    }
    if (fds[WAKE].revents) break;
    if (fds[LISTENER].revents) {
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn && peer_is_ours(conn.get())) {
        LOG_INFO("PMI relay: the workload connected");
        workload = std::move(conn);
        listener_.reset();  // one workload per rank
      } else if (conn) {
        LOG_WARNING("PMI relay: refused a connection from another user");
      }
    }
    constexpr short READABLE = POLLIN | POLLHUP | POLLERR;
    if ((fds[LAUNCHER].revents & READABLE) && down->source_events()) down->fill(launcher_.get());
    if ((fds[WORKLOAD].revents & READABLE) && up->source_events()) up->fill(workload.get());
    if (!up->drain(launcher_.get(), to_launcher_)) {
      LOG_WARNING("PMI relay: the launcher takes no more");
      break;
    }
    if (workload && !down->drain(workload.get(), to_workload_)) {
      LOG_INFO("PMI relay: the workload takes no more");
      break;
    }
    // Either side's end ends the relay, once what it sent before has gone on.
    if (up->closed && up->empty()) {
      LOG_INFO("PMI relay: the workload closed its connection");
      break;
    }
    if (down->closed && (down->empty() || !workload)) {
      LOG_INFO("PMI relay: the launcher closed its connection");
      break;
    }
  }
  LOG_INFO("PMI relay ends: {} bytes to the launcher, {} to the workload", to_launcher_.load(), to_workload_.load());
  listener_.reset();
  launcher_.reset();
  finished_ = true;
}
