// The interception library's sender thread: once a period the rank's activity and the event traces,
// on each pass the deadlock texts of threads blocked past the interval, to the local master's socket.
// It reads what the wrappers recorded (thread_state.h) and never calls MPI. Owned by the wrappers.
#pragma once

#include "outbox.h"
#include "thread_state.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vostra {

struct SenderConfig {
  std::string socket_path;    // $ROOT_DIR/server.sock
  double interval_s = 0;      // DEADLOCK_INTERVAL; 0: no deadlock texts
  double period_s = 1;        // of the activity record
  int traces_per_period = 20;  // the activity record and event traces together (shaping.h)
  std::uint64_t pass_ns = 100000000;  // how often blocked calls are looked at
  std::size_t request_size = 8;       // sizeof(MPI_Request) of the family
  Handle request_null = 0;            // MPI_REQUEST_NULL as an integer
};

// Frames above a blocked call, innermost first, from the caller's pc and the wrapper's frame.
using StackReader = std::function<std::vector<std::string>(int tid, std::uint64_t pc, std::uint64_t frame)>;

class Sender {
 public:
  explicit Sender(SenderConfig config);
  ~Sender();  // stops and joins the thread
  Sender(const Sender&) = delete;

  void start();
  void set_world(int rank, int size);
  void set_stack_reader(StackReader reader) { stack_reader_ = std::move(reader); }
  // After MPI_Finalize: the event traces still held (at the usual pace, for up to `wait`), a last
  // activity record, and "finalized".
  void finish(std::chrono::milliseconds wait);

  // One pass, as the thread makes it; public for the thread and for the finish.
  void pass(std::uint64_t now_ns, bool period_due);

 private:
  struct Reported {
    std::uint64_t seq = 0;  // the call reported, or 0
    std::string id, call;
    std::uint64_t start_ns = 0;
    bool from_test = false;
  };
  bool send_activity(std::uint64_t now_ns);  // true once sent
  int send_events(int budget);               // how many went out
  void look_for_blocked(std::uint64_t now_ns);
  std::string deadlock_text(int index, ThreadSlot& slot, std::uint64_t now_ns, std::uint64_t seq, bool from_test,
                            std::string& id, std::string& call, std::uint64_t& start);
  std::string describe_request(Handle request) const;
  // The pending requests that fit the report; `left_out` counts the others.
  std::string pending_requests(std::uint64_t array, int count, int& left_out) const;
  void run();

  SenderConfig config_;
  Outbox traces_, deadlocks_;
  std::atomic<int> rank_{-1}, world_{0};
  StackReader stack_reader_;
  std::uint64_t last_calls_[OP_COUNT] = {}, last_bytes_[OP_COUNT] = {};
  std::uint64_t period_start_ns_ = 0, next_period_ns_ = 0;
  double tokens_ = 1;  // event traces that may go out now: a steady pace, never a burst
  std::uint64_t tokens_at_ns_ = 0;
  int send_paced_events(std::uint64_t now_ns);
  std::uint64_t dropped_ = 0;  // event traces lost since the last activity record went out
  std::vector<Reported> reported_ = std::vector<Reported>(MAX_THREADS);
  std::vector<std::uint64_t> reports_made_ = std::vector<std::uint64_t>(MAX_THREADS);  // the N of an id
  std::vector<std::string> deadlock_backlog_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vostra
