// The local master's collection socket: accepts the node's peers (other agents and the
// interception library in every workload process) and sorts what they send into the trace
// pool, the status buffer and the deadlock buffer. One thread serves every connection with
// one epoll loop; a TextAssembler per connection finds where each text ends. The Collector owns
// the server and runs that loop.
#pragma once

#include "log.h"
#include "loss.h"
#include "trace_pool.h"
#include "unique_fd.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

// Largest unit one receive takes, and the largest text: a longer one is sorted in pieces.
constexpr std::size_t MAX_RECEIVE = 1048576;

// What the server tells the rest of the local master.
struct CollectionHooks {
  LossCounter* loss = nullptr;        // counts what the buffers push out
  std::function<void()> wake_report;  // the pool is nearly full, or a deadlock report came
  std::function<void()> wake_status;  // a status text came
  std::size_t max_connections = 0;    // 0: as many as the descriptor limit allows, less the posts' reserve
  // How long a peer that ends no text itself must be silent before what it sent is whole.
  std::chrono::milliseconds quiet{500};
};

class AgentServer {
 public:
  // Binds and listens (backlog 5) at once; the socket file is 0600. Throws on failure.
  AgentServer(std::string server_path, TracePool& buffer, TextList& status_buffer, TextList& deadlock_buffer,
              CollectionHooks hooks = {});
  // Closes every connection and removes the socket file if it is still this server's.
  ~AgentServer();
  AgentServer(const AgentServer&) = delete;

  // The accept loop: serves every connection until `stop` is requested.
  void start(std::stop_token stop);
  // Sorts one whole text into the buffers.
  void handle_text(std::string_view text);
  void handle_group_msg(std::string_view text);
  void handle_deadlock_msg(std::string_view text);

  std::size_t open_connections() const { return open_connections_.load(); }
  // Waits until no connection is open or `timeout` passes; true when none is open.
  bool wait_no_connections(std::chrono::milliseconds timeout);
  const std::string& path() const { return server_path_; }
  // Unlinks the socket file, but only while it is the one this server bound: a later run
  // from the same root may have put its own there.
  void remove_socket_file();

 private:
  struct Connection;
  using Clock = std::chrono::steady_clock;
  // One receive on a connection; false when the connection is to be closed.
  bool receive(Connection& conn);
  // The peer closed: what it left is sorted, or counted when its last text is cut.
  void peer_closed(Connection& conn);
  // A whole text from a peer: made valid UTF-8, trimmed, logged and sorted.
  void take_text(std::string_view text);
  // Why a peer just accepted on descriptor `fd` would take descriptors the posts need; nothing
  // when there is room for it.
  std::optional<std::string> no_room_for_peer(int fd, std::size_t open) const;
  void connection_closed();
  void append_status(std::string_view text);

  std::string server_path_;
  UniqueFd listen_fd_;
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;
  TracePool& buffer_;
  TextList& status_buffer_;
  TextList& deadlock_buffer_;
  const CollectionHooks hooks_;
  std::size_t max_connections_ = 0;
  agentlog::DropReport status_drops_{"from the status buffer"};
  agentlog::LineGate replaced_said_{std::chrono::minutes(1)}, cut_said_{std::chrono::minutes(1)};
  std::string receive_buffer_;  // reused by every receive of the loop
  std::atomic<std::size_t> open_connections_{0};
  std::mutex conn_mutex_;
  std::condition_variable conn_closed_;
};
