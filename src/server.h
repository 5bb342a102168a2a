// The local master's collection socket: accepts the node's peers (other agents and the
// interception library in every workload process) and sorts what they send into the
// trace pool, the status buffer and the deadlock buffer.
#pragma once

#include "trace_pool.h"
#include "utils.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

// Largest unit one receive takes.
constexpr std::size_t MAX_RECEIVE = 1048576;

class AgentServer {
 public:
  // Binds and listens (backlog 5) at once; the socket file is 0600. Throws on failure.
  AgentServer(std::string server_path, TracePool& buffer, TextList& status_buffer, TextList& deadlock_buffer);
  ~AgentServer();
  AgentServer(const AgentServer&) = delete;

  // The accept loop; never returns. Each connection is served on a thread of its own.
  [[noreturn]] void start();
  // Sorts one received text into the buffers.
  void handle_text(std::string_view text);
  void handle_group_msg(std::string_view text);
  void handle_deadlock_msg(std::string_view text);

  std::size_t open_connections() const { return open_connections_.load(); }
  // Waits until no connection is open or `timeout` passes; true when none is open.
  bool wait_no_connections(std::chrono::milliseconds timeout);
  const std::string& path() const { return server_path_; }

 private:
  void handle(UniqueFd conn);  // one connection, until it ends

  std::string server_path_;
  UniqueFd listen_fd_;
  TracePool& buffer_;
  TextList& status_buffer_;
  TextList& deadlock_buffer_;
  std::atomic<std::size_t> open_connections_{0};
  std::atomic<unsigned long> connection_serial_{0};
  std::mutex conn_mutex_;
  std::condition_variable conn_closed_;
};
