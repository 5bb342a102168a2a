#include "server.h"

#include "log.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>
#include <thread>

AgentServer::AgentServer(std::string server_path, TracePool& buffer, TextList& status_buffer, TextList& deadlock_buffer)
    : server_path_(std::move(server_path)),
      buffer_(buffer),
      status_buffer_(status_buffer),
      deadlock_buffer_(deadlock_buffer) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (server_path_.size() >= sizeof addr.sun_path)
    throw std::length_error("socket path is longer than a Unix socket address holds: " + server_path_);
  std::memcpy(addr.sun_path, server_path_.c_str(), server_path_.size() + 1);
  listen_fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listen_fd_) throw std::system_error(errno, std::generic_category(), "socket");
  if (::bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::system_error(errno, std::generic_category(), "bind " + server_path_);
  if (::listen(listen_fd_.get(), 5) != 0) throw std::system_error(errno, std::generic_category(), "listen");
  ::chmod(server_path_.c_str(), 0600);
  LOG_INFO("Create uds server");
}

AgentServer::~AgentServer() {
  listen_fd_.reset();
  // delete_file takes only regular files; the socket needs its own careful removal.
  delete_socket_file(server_path_);
}

void AgentServer::start() {
  agentlog::set_thread_name("uds-accept");
  for (;;) {
    int fd = ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      LOG_ERROR("accept on the collection socket failed: {}", std::strerror(errno));
      // Out of descriptors or memory: give the handlers time to close theirs.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    ++open_connections_;
    unsigned long serial = ++connection_serial_;
    try {
      std::thread([this, conn = UniqueFd(fd), serial]() mutable {
        agentlog::set_thread_name("uds-conn-" + std::to_string(serial));
        handle(std::move(conn));
        {
          std::lock_guard lock(conn_mutex_);
          --open_connections_;
        }
        conn_closed_.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      --open_connections_;
      LOG_ERROR("no thread for a collection connection: {}", e.what());
    }
  }
}

bool AgentServer::wait_no_connections(std::chrono::milliseconds timeout) {
  std::unique_lock lock(conn_mutex_);
  return conn_closed_.wait_for(lock, timeout, [this] { return open_connections_.load() == 0; });
}

void AgentServer::handle(UniqueFd conn) {
  std::string data;
  for (;;) {
    // Size the buffer by what is waiting, so idle peers cost no memory.
    int available = 0;
    pollfd p{conn.get(), POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    if (::ioctl(conn.get(), FIONREAD, &available) != 0 || available <= 0) available = 1;
    data.resize(std::min<std::size_t>(static_cast<std::size_t>(available), MAX_RECEIVE));
    ssize_t n = ::recv(conn.get(), data.data(), data.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.resize(static_cast<std::size_t>(n));
    std::string_view text = trim_view(data);
    if (text.empty()) return;
    if (!is_valid_utf8(text)) {
      std::cerr << "collection connection closed: received bytes that are not valid UTF-8" << std::endl;
      return;
    }
    LOG_DEBUG("Original data: {}", text);
    handle_text(text);
    std::string().swap(data);
  }
}

void AgentServer::handle_text(std::string_view text) {
  // Forwarding agents send only JSON objects; their messages may hold any word.
  if (text.front() == '{')
    status_buffer_.append(std::string(text));
  else if (text.find("operation") != std::string::npos)
    handle_group_msg(text);
  else if (text.find("deadlock") != std::string::npos)
    handle_deadlock_msg(text);
  else
    status_buffer_.append(std::string(text));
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
    for (auto piece : pieces) LOG_DEBUG("Recevied trace: [operation{}]", piece);
  buffer_.append_prefixed("operation", pieces);
}

void AgentServer::handle_deadlock_msg(std::string_view text) {
  for (auto piece : split_on(trim_view(text), "deadlock")) {
    LOG_DEBUG("deadlock_info data: {}", piece);
    if (!piece.empty()) deadlock_buffer_.append(std::string(piece));
  }
}
