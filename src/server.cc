#include "server.h"

#include "descriptor_room.h"
#include "file_removal.h"
#include "log.h"
#include "text.h"
#include "text_assembler.h"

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
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

struct AgentServer::Connection {
  UniqueFd fd;
  TextAssembler texts{MAX_RECEIVE};
  std::optional<std::chrono::steady_clock::time_point> quiet_at;  // while an unframed text is held
};

AgentServer::AgentServer(std::string server_path, TracePool& buffer, TextList& status_buffer, TextList& deadlock_buffer,
                         CollectionHooks hooks)
    : server_path_(std::move(server_path)),
      buffer_(buffer),
      status_buffer_(status_buffer),
      deadlock_buffer_(deadlock_buffer),
      hooks_(std::move(hooks)) {
  max_connections_ = hooks_.max_connections ? hooks_.max_connections : static_cast<std::size_t>(-1);
  const UnixAddress addr(server_path_);
  listen_fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listen_fd_) throw std::system_error(errno, std::generic_category(), "socket");
  if (::bind(listen_fd_.get(), addr.get(), addr.size()) != 0)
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

std::optional<std::string> AgentServer::no_room_for_peer(int fd, std::size_t open) const {
  if (open > max_connections_)
    return std::to_string(open - 1) + " connections are open, the most this agent serves";
  // The limit is read at each peer: it may have been changed while the agent runs.
  const std::size_t limit = descriptor_room::limit(), reserve = descriptor_room::reserve(limit);
  // Descriptors are handed out lowest first: every one below this peer's is in use.
  std::size_t in_use = static_cast<std::size_t>(fd) + 1;
  if (in_use + reserve <= limit && limit - in_use < 2 * reserve) {
    // Near the limit, count them: some above this one may be in use too.
    auto counted = descriptor_room::open_count();
    in_use = counted ? std::max(in_use, *counted) : limit;
  }
  if (in_use + reserve <= limit) return std::nullopt;
  return "only " + std::to_string(limit > in_use ? limit - in_use : 0) + " of " + std::to_string(limit) +
         " file descriptors would be free, and " + std::to_string(reserve) + " are kept for the posts";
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
  // Connections holding part of a text from a peer that frames nothing, by when it will be whole.
  std::set<std::pair<Clock::time_point, int>> quiet;
  auto close_connection = [&](int fd) {
    auto it = connections.find(fd);
    if (it == connections.end()) return;
    if (it->second.quiet_at) quiet.erase({*it->second.quiet_at, fd});
    ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
    connections.erase(it);
    connection_closed();
  };
  // After a receive: an unframed peer's held text is whole once it has been quiet a while.
  auto rearm = [&](int fd, Connection& conn) {
    if (conn.quiet_at) quiet.erase({*conn.quiet_at, fd});
    conn.quiet_at.reset();
    if (conn.texts.framed() || conn.texts.held().empty()) return;
    conn.quiet_at = Clock::now() + hooks_.quiet;
    quiet.emplace(*conn.quiet_at, fd);
  };
  std::array<epoll_event, 64> events;
  // At most one line a minute for each kind of trouble a flood of peers can cause.
  agentlog::LineGate refused_said(std::chrono::minutes(1)), accept_failure_said(std::chrono::minutes(1));
  std::chrono::milliseconds backoff{0};
  std::optional<Clock::time_point> accept_again;
  while (!stop.stop_requested()) {
    // While the pool is full and someone drains it, peers wait in their socket buffers
    // rather than push out traces already taken.
    if (hooks_.wake_report && buffer_.size() >= buffer_.capacity()) {
      hooks_.wake_report();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    if (accept_again) {
      if (*accept_again <= now) {
        watch(listen_fd_.get());
        accept_again.reset();
      } else {
        next = accept_again;
      }
    }
    if (!quiet.empty() && (!next || quiet.begin()->first < *next)) next = quiet.begin()->first;
    int timeout = -1;
    if (next) timeout = static_cast<int>(std::max<long>(0, std::chrono::ceil<std::chrono::milliseconds>(*next - now).count()));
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
          accept_again = Clock::now() + backoff;
          continue;
        }
        UniqueFd owned(peer);
        backoff = std::chrono::milliseconds(0);
        if (auto why = no_room_for_peer(peer, connections.size() + 1)) {
          // The posts, the log and the debug server come first.
          if (refused_said.due())
            LOG_WARNING("Refused a collection peer: {} ({} more refused since the last line)", *why,
                        refused_said.take_unsaid());
          continue;
        }
        if (!watch(peer)) continue;
        connections.emplace(peer, Connection{std::move(owned)});
        ++open_connections_;
        continue;
      }
      auto it = connections.find(fd);
      if (it == connections.end()) continue;
      if (!receive(it->second)) {
        close_connection(fd);
        continue;
      }
      rearm(fd, it->second);
    }
    // Peers quiet long enough: what they left is whole, unless more is already waiting.
    for (auto now_after = Clock::now(); !quiet.empty() && quiet.begin()->first <= now_after;) {
      const int fd = quiet.begin()->second;
      quiet.erase(quiet.begin());
      auto it = connections.find(fd);
      if (it == connections.end()) continue;
      Connection& conn = it->second;
      conn.quiet_at.reset();
      int waiting = 0;
      if (::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) {
        // Not quiet after all (the loop was away): its receive comes first and sets the wait anew.
        conn.quiet_at = now_after + std::chrono::milliseconds(1);
        quiet.emplace(*conn.quiet_at, fd);
        continue;
      }
      conn.texts.quiet([this](std::string_view text) { take_text(text); });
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
  if (n <= 0) {
    peer_closed(conn);
    return false;
  }
  std::string_view got(data.data(), static_cast<std::size_t>(n));
  bool ended = conn.texts.feed(got, [this](std::string_view text) { take_text(text); });
  // A peer that sends only blanks is treated as one that closed.
  if (!ended && trim_view(got).empty() && trim_view(conn.texts.held()).empty()) {
    conn.texts.drop_held();
    return false;
  }
  return true;
}

void AgentServer::peer_closed(Connection& conn) {
  if (!conn.texts.framed()) {
    conn.texts.quiet([this](std::string_view text) { take_text(text); });
    return;
  }
  std::string_view cut = trim_view(conn.texts.held());
  if (cut.empty()) return;
  // Its end never came: a report without its tail would mislead the diagnosis.
  std::string text = to_valid_utf8(cut);
  if (hooks_.loss) hooks_.loss->add_trace_text(text, "cut");
  if (cut_said_.due())
    LOG_WARNING("A collection peer closed in the middle of a text; its {} bytes are dropped: {} ({} more since "
                "the last line)",
                text.size(), loggable(text, 200), cut_said_.take_unsaid());
  conn.texts.drop_held();
}

void AgentServer::take_text(std::string_view raw) {
  std::string repaired;
  if (!is_valid_utf8(raw)) {
    // A file or module name in the bytes it happens to have: the rest of the text still counts.
    repaired = to_valid_utf8(raw);
    raw = repaired;
    if (replaced_said_.due())
      LOG_WARNING("Bytes that are not valid UTF-8 from a collection peer were replaced ({} more texts since the "
                  "last line)",
                  replaced_said_.take_unsaid());
  }
  std::string_view text = trim_view(raw);
  if (text.empty()) return;
  LOG_DEBUG("Original data: {}", loggable(text, 1000));
  handle_text(text);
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
