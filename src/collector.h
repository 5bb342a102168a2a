// The local master's collection: the trace pool, the status and deadlock buffers, and the
// collection socket server that fills them, with word of its accept loop's failure. The Agent
// owns one on the local master and its report loops drain it; tests and benchmarks make their own.
#pragma once

#include "server.h"
#include "trace_pool.h"

#include "unique_fd.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class Collector {
 public:
  // The status and deadlock buffers hold at most `text_bytes` each.
  explicit Collector(std::size_t capacity, std::size_t text_bytes = 16u << 20);
  ~Collector();
  Collector(const Collector&) = delete;

  // Binds and listens at `path`; peers can connect from now on. Throws on failure.
  void listen(const std::string& path, CollectionHooks hooks = {});
  // Starts the accept loop on a thread of its own (after listen).
  void start();
  // Readable once the accept loop has failed, and from then on: nothing is collected any more.
  int failure_fd() const { return failed_.get(); }
  // Why the accept loop failed; nothing while it runs.
  std::optional<std::string> failure() const;

  // The trace pool.
  TracePool& buffer() { return buffer_; }
  TextList& status_buffer() { return status_buffer_; }
  TextList& deadlock_buffer() { return deadlock_buffer_; }
  AgentServer* server() { return server_.get(); }

 private:
  TracePool buffer_;
  TextList status_buffer_;
  TextList deadlock_buffer_;
  std::unique_ptr<AgentServer> server_;
  UniqueFd failed_;  // an eventfd
  mutable std::mutex failure_mutex_;
  std::optional<std::string> failure_;
  std::jthread accept_loop_;  // after the server: stopped and joined before it goes
};
