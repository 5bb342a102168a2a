#include "server.h"

#include "log.h"
#include "text.h"
#include "utils.h"

#include "unix_address.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>
#include <thread>
#include <unordered_map>

struct AgentServer::Connection {
  UniqueFd fd;
};

AgentServer::AgentServer(std::string server_path, TracePool& buffer, TextList& status_buffer, TextList& deadlock_buffer,
                         CollectionHooks hooks)
    : server_path_(std::move(server_path)),
      buffer_(buffer),
      status_buffer_(status_buffer),
      deadlock_buffer_(deadlock_buffer),
      hooks_(std::move(hooks)) {
  max_connections_ = hooks_.max_connections;
  if (max_connections_ == 0) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    max_connections_ = limit.rlim_cur > 2 * FD_RESERVE ? limit.rlim_cur - FD_RESERVE : limit.rlim_cur / 2;
  }
  sockaddr_un addr = unix_address(server_path_);
  listen_fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listen_fd_) throw std::system_error(errno, std::generic_category(), "socket");
  if (::bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::system_error(errno, std::generic_category(), "bind " + server_path_);
  if (::listen(listen_fd_.get(), 5) != 0) throw std::system_error(errno, std::generic_category(), "listen");
  ::chmod(server_path_.c_str(), 0600);
  struct stat st {};
  if (::lstat(server_path_.c_str(), &st) == 0) {
    socket_dev_ = st.st_dev;
    socket_ino_ = st.st_ino;
  }
  LOG_INFO("Create uds server");
}

AgentServer::~AgentServer() {
  listen_fd_.reset();
  remove_socket_file();
}

void AgentServer::remove_socket_file() {
  struct stat st {};
  if (socket_ino_ == 0 || ::lstat(server_path_.c_str(), &st) != 0) return;
  if (st.st_dev != socket_dev_ || st.st_ino != socket_ino_) {
    LOG_INFO("The socket at {} is no longer this process's; it stays", server_path_);
    socket_ino_ = 0;
    return;
  }
  // delete_file takes only regular files; the socket needs its own careful removal.
  delete_socket_file(server_path_);
  socket_ino_ = 0;
}

void AgentServer::start(std::stop_token stop) {
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!epoll || !wake) throw std::system_error(errno, std::generic_category(), "epoll");
  std::stop_callback on_stop(stop, [&] {
    uint64_t one = 1;
    ssize_t ignored = ::write(wake.get(), &one, sizeof one);
    (void)ignored;
  });
  auto watch = [&](int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    return ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
  };
  watch(listen_fd_.get());
  watch(wake.get());
  std::unordered_map<int, Connection> connections;
  std::array<epoll_event, 64> events;
  // At most one line a minute for each kind of trouble a flood of peers can cause.
  agentlog::LineGate refused_said(std::chrono::minutes(1)), accept_failure_said(std::chrono::minutes(1));
  std::chrono::milliseconds backoff{0};
  std::optional<std::chrono::steady_clock::time_point> accept_again;
  while (!stop.stop_requested()) {
    // While the pool is full and someone drains it, peers wait in their socket buffers
    // rather than push out traces already taken.
    if (hooks_.wake_report && buffer_.size() >= buffer_.capacity()) {
      hooks_.wake_report();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    int timeout = -1;
    if (accept_again) {
      // GCC 12 can't see through the optional here, set on this branch, and warns at length.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*accept_again - std::chrono::steady_clock::now());
#pragma GCC diagnostic pop
      if (left.count() <= 0) {
        watch(listen_fd_.get());
        accept_again.reset();
      } else {
        timeout = static_cast<int>(left.count());
      }
    }
    int n = ::epoll_wait(epoll.get(), events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "epoll_wait");
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == wake.get()) continue;
      if (fd == listen_fd_.get()) {
        int peer = ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) {
          if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
          // Out of descriptors or memory: stop accepting a while, longer each time, so the
          // peers that are in go on and the log doesn't fill.
          if (accept_failure_said.due())
            LOG_ERROR("accept on the collection socket failed: {} ({} more since the last line)",
                      std::strerror(errno), accept_failure_said.take_unsaid());
          backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(50)), std::chrono::milliseconds(1000));
          ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, listen_fd_.get(), nullptr);
          accept_again = std::chrono::steady_clock::now() + backoff;
          continue;
        }
        backoff = std::chrono::milliseconds(0);
        if (connections.size() >= max_connections_) {
          // Descriptors stay in reserve for the posts and the log.
          ::close(peer);
          if (refused_said.due())
            LOG_WARNING("Refused a collection peer: {} connections are open, the most this agent serves ({} more "
                        "refused since the last line)",
                        connections.size(), refused_said.take_unsaid());
          continue;
        }
        if (!watch(peer)) {
          ::close(peer);
          continue;
        }
        connections.emplace(peer, Connection{UniqueFd(peer)});
        ++open_connections_;
        continue;
      }
      auto it = connections.find(fd);
      if (it == connections.end()) continue;
      if (!receive(it->second)) {
        ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
        connections.erase(it);
        connection_closed();
      }
    }
    // A text that took a large buffer doesn't keep it.
    if (receive_buffer_.capacity() > 65536) std::string().swap(receive_buffer_);
  }
  for (std::size_t i = connections.size(); i > 0; --i) connection_closed();
}

void AgentServer::connection_closed() {
  {
    std::lock_guard lock(conn_mutex_);
    --open_connections_;
  }
  conn_closed_.notify_all();
}

bool AgentServer::wait_no_connections(std::chrono::milliseconds timeout) {
  std::unique_lock lock(conn_mutex_);
  return conn_closed_.wait_for(lock, timeout, [this] { return open_connections_.load() == 0; });
}

bool AgentServer::receive(Connection& conn) {
  // Size the buffer by what is waiting, so idle peers cost no memory.
  int available = 0;
  if (::ioctl(conn.fd.get(), FIONREAD, &available) != 0 || available <= 0) available = 1;
  std::string& data = receive_buffer_;
  data.resize(std::min<std::size_t>(static_cast<std::size_t>(available), MAX_RECEIVE));
  ssize_t n;
  while ((n = ::recv(conn.fd.get(), data.data(), data.size(), 0)) < 0 && errno == EINTR) {
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  if (n <= 0) return false;
  data.resize(static_cast<std::size_t>(n));
  std::string_view text = trim_view(data);
  if (text.empty()) return false;
  if (!is_valid_utf8(text)) {
    std::cerr << "collection connection closed: received bytes that are not valid UTF-8" << std::endl;
    return false;
  }
  LOG_DEBUG("Original data: {}", loggable(text, 1000));
  handle_text(text);
  return true;
}

void AgentServer::handle_text(std::string_view text) {
  // Forwarding agents send only JSON objects; their messages may hold any word.
  if (text.front() == '{')
    append_status(text);
  else if (text.find("operation") != std::string::npos)
    handle_group_msg(text);
  else if (text.find("deadlock") != std::string::npos)
    handle_deadlock_msg(text);
  else
    append_status(text);
}

void AgentServer::append_status(std::string_view text) {
  auto dropped = status_buffer_.append(std::string(text));
  if (hooks_.loss) hooks_.loss->add("", "status-buffer", dropped.size(), 0);
  if (!dropped.empty()) status_drops_.dropped(std::to_string(dropped.size()) + " status texts: the status buffer is full");
  if (hooks_.wake_status) hooks_.wake_status();
}

namespace {
std::vector<std::string_view> split_on(std::string_view text, std::string_view word) {
  std::vector<std::string_view> pieces;
  for (;;) {
    auto at = text.find(word);
    pieces.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + word.size());
  }
}
}  // namespace

void AgentServer::handle_group_msg(std::string_view text) {
  auto pieces = split_on(trim_view(text), "operation");
  std::erase_if(pieces, [](std::string_view p) { return p.empty(); });
  if (agentlog::logger().should_log(spdlog::level::debug))
    for (auto piece : pieces) LOG_DEBUG("Recevied trace: [operation{}]", loggable(piece, 1000));
  const bool was_pressed = buffer_.size() * 4 >= buffer_.capacity() * 3;
  buffer_.append_prefixed("operation", pieces, [this](std::string_view lost) {
    if (hooks_.loss) hooks_.loss->add_trace_text(lost, "pool");
  });
  // Nearly full: the report thread takes a pass now rather than at its next second.
  if (hooks_.wake_report && !was_pressed && buffer_.size() * 4 >= buffer_.capacity() * 3) hooks_.wake_report();
}

void AgentServer::handle_deadlock_msg(std::string_view text) {
  for (auto piece : split_on(trim_view(text), "deadlock")) {
    LOG_DEBUG("deadlock_info data: {}", loggable(piece, 1000));
    if (piece.empty()) continue;
    auto dropped = deadlock_buffer_.append(std::string(piece));
    if (hooks_.loss) hooks_.loss->add("", "deadlock-buffer", dropped.size(), 0);
  }
  if (hooks_.wake_report) hooks_.wake_report();
}
