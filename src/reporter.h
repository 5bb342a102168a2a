// The local master's report loops: trace groups and deadlock reports every second (the node's
// hang diagnosis fed from both), the merged rank status of the node every five, the exit drain,
// and the loss counts they carry to the server. The Agent owns one on its node's local master.
#pragma once

#include "clock.h"
#include "collector.h"
#include "hang_tracker.h"
#include "loss.h"
#include "porting_client.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

class Reporter {
 public:
  static constexpr std::size_t BATCH_LIMIT = 256;

  struct Timings {
    Seconds report_interval;  // trace groups and deadlock reports
    Seconds status_interval;  // merged rank status
    Seconds status_gather;    // a status that came waits this long for others
    Seconds exit_interval;    // between looks at the pool in the exit drain
  };

  // Drains `collector` into `porting`; both outlive it.
  Reporter(PortingClient& porting, Collector& collector, Timings timings);
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // The node's hang diagnosis from now on, over the `node_ranks` ranks the node holds.
  void diagnose_hangs(long node_ranks);
  // What the collection server tells the loops: what it pushes out, and when to look early.
  CollectionHooks collection_hooks();
  // Every count of what didn't reach the server; the delivery adds to it too.
  LossCounter& loss() { return loss_; }

  // The report and status threads; they run until the Reporter goes.
  void start();
  // Until `stop`: trace groups and deadlock reports.
  void report(std::stop_token stop);
  void report_group_info();
  void report_deadlock_info();
  // Until `stop`: the merged rank status.
  void report_start_status(std::stop_token stop);
  void report_status_once();
  // The exit drain: waits, in steps of the exit interval, at most `timeout` for the pool and
  // what was taken from it to be delivered.
  void check_trace_pool(Seconds timeout);

 private:
  // A loop's pause that something can cut short: the report thread's when the pool fills or
  // a deadlock report comes, the status thread's when a status comes.
  class Wake {
   public:
    void notify();
    // Sleeps `duration` or until notified (then `gather` more, for what comes with it);
    // false once `stop` is requested.
    bool wait(std::stop_token& stop, Seconds duration, Seconds gather = Seconds(0));

   private:
    std::mutex mutex_;
    std::condition_variable_any cv_;
    bool notified_ = false;
  };

  PortingClient& porting_;
  Collector& collector_;
  const Timings timings_;
  LossCounter loss_;
  // The node's hang diagnosis; only the report thread feeds it.
  std::optional<HangTracker> hang_tracker_;
  Wake report_wake_, status_wake_;
  // Declared last: stopped and joined first, while what they use still exists.
  std::jthread report_thread_, status_thread_;
};
