/*
 * Runs one background thread that posts payloads through the Attempt callback in queue order, so
 * callers only enqueue and never wait on the network. send and send_and_wait push onto queue_
 * under mutex_ and wake the thread. run pops the front item, marks it in flight and posts it
 * without holding the lock; it then either puts the item back at the front and retries after a
 * doubling pause, or releases the item's share of held_. held_ keeps a per-destination count of
 * payloads and approximate bytes, so that send can drop the oldest retryable item when a bound is
 * reached and report its records to the LossCounter. Two eventfds let the main thread block in
 * main_wait: one per Waiter for a probe's answer, and idle_event_ for flush.
 */
#include "delivery.h"

#include "log.h"
#include "unique_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace {
// A payload's size without writing it: its texts, which is what it mostly is.
std::size_t approx_bytes(const Json& value) {
  // A string counts its length plus a fixed 4, and any other node counts 8. An object adds each
  // key's length and each value's estimate; an array adds each element's estimate. For example,
  // {"a":"xy"} is 8 + 1 + (2 + 4) = 15.
  if (value.is_string()) return value.get_ref<const std::string&>().size() + 4;
  std::size_t n = 8;
  if (value.is_object())
    for (auto it = value.begin(); it != value.end(); ++it) n += it.key().size() + approx_bytes(it.value());
  else if (value.is_array())
    for (auto& v : value) n += approx_bytes(v);
  return n;
}

// The records a payload carries: the trace groups' list, or a deadlock array.
const Json* records_of(const Json& data) {
  // A top-level array is itself the records. An object counts only through an array stored under
  // group_info_list. Anything else gives null, and count_lost then records nothing.
  if (data.is_array()) return &data;
  auto it = data.find("group_info_list");
  return it != data.end() && it->is_array() ? &*it : nullptr;
}
}  // namespace

// Shared between the queued Item and send_and_wait, so either side can outlive the other: a caller
// that timed out returns while run still holds the Item and calls finish later.
struct Delivery::Waiter {
  UniqueFd ready{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::atomic<bool> done{false}, taken{false};
  void finish(bool result) {
    // taken is stored before done, and both are atomics, so a reader that sees done also sees the
    // result. The eventfd write only wakes main_wait; its result is ignored because the waiting
    // loop rechecks done.
    taken = result;
    done = true;
    uint64_t one = 1;
    ssize_t ignored = ::write(ready.get(), &one, sizeof one);
    (void)ignored;
  }
};

Delivery::Delivery(Attempt attempt, Settings settings, LossCounter* loss)
    : attempt_(std::move(attempt)),
      settings_(settings),
      loss_(loss),
      idle_event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // The lambda passes the jthread's own stop token to run, which is the token that request_stop in
  // the destructor triggers.
  thread_ = std::jthread([this](std::stop_token stop) {
    agentlog::run_thread("delivery", [&] { run(stop); });
  });
}

Delivery::~Delivery() {
  // request_stop wakes both the wait in wake_.wait and the retry pause, since both wait on this
  // token. join then waits for any post already handed to attempt_ to return.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void Delivery::send(const std::string& interface, Json data, bool state) {
  Item item{interface, std::move(data), state, 0, nullptr};
  item.bytes = approx_bytes(item.data);
  {
    std::lock_guard lock(mutex_);
    // The held_ entry for a destination is created on first use with both counts at zero. It still
    // counts an item that is in flight; that item is no longer in queue_ and cannot be dropped.
    auto& [payloads, bytes] = held_[interface];
    // Oldest first out at the bound: what waits longest is the most likely to be stale.
    while ((payloads + 1 > settings_.backlog_payloads || bytes + item.bytes > settings_.backlog_bytes) &&
           std::any_of(queue_.begin(), queue_.end(), [&](const Item& i) { return i.interface == interface && !i.waiter; }))
      drop_oldest(interface);
    payloads += 1;
    bytes += item.bytes;
    queue_.push_back(std::move(item));
  }
  wake_.notify_all();
}

std::optional<bool> Delivery::send_and_wait(const std::string& interface, Json data, Clock::time_point deadline) {
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mutex_);
    // A probe is queued without applying the bound, and drop_oldest never removes it, but it
    // counts in held_ until run forgets it.
    Item item{interface, std::move(data), false, 0, waiter};
    item.bytes = approx_bytes(item.data);
    auto& [payloads, bytes] = held_[interface];
    payloads += 1;
    bytes += item.bytes;
    queue_.push_back(std::move(item));
  }
  wake_.notify_all();
  // A server that takes the connection and never answers holds the post, never the agent.
  while (!waiter->done && Clock::now() < deadline) main_wait(waiter->ready.get(), deadline);
  if (!waiter->done) return std::nullopt;
  return waiter->taken.load();
}

std::size_t Delivery::pending() const {
  std::lock_guard lock(mutex_);
  // Adds the item run has popped but not finished, which is no longer in queue_.
  return queue_.size() + (in_flight_ ? 1 : 0);
}

bool Delivery::flush(Seconds patience) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(patience);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty() && !in_flight_) return true;
    }
    // On the main thread: a signal that comes meanwhile is acted on at once.
    const auto until = idle_event_ ? deadline : std::min(deadline, Clock::now() + std::chrono::milliseconds(50));
    if (main_wait(idle_event_ ? idle_event_.get() : -1, until)) {
      uint64_t events = 0;
      // Reading drains the counter, so the next wait blocks until run signals again; the loop then
      // re-reads the state under the lock.
      ssize_t ignored = ::read(idle_event_.get(), &events, sizeof events);
      (void)ignored;
    } else if (Clock::now() >= deadline) {
      std::lock_guard lock(mutex_);
      return queue_.empty() && !in_flight_;
    }
  }
}

std::optional<std::string> Delivery::undelivered() const {
  std::lock_guard lock(mutex_);
  if (!in_flight_ && queue_.empty()) return std::nullopt;
  std::string said;
  if (in_flight_) {
    char waited[32];
    // Time since run popped the item, to one decimal place; for example, 12.34 s is printed as
    // 12.3.
    std::snprintf(waited, sizeof waited, "%.1f", Seconds(Clock::now() - in_flight_since_).count());
    said = "a post to " + in_flight_interface_ + " had no answer from the porting server after " + waited +
           " s, so it may not have been taken";
  }
  if (!queue_.empty()) {
    // The separator is added only when the in-flight part was written.
    said += said.empty() ? "" : "; ";
    said += std::to_string(queue_.size()) + (queue_.size() == 1 ? " payload was" : " payloads were") +
            " never sent (the first to " + queue_.front().interface + ")";
  }
  return said;
}

void Delivery::drop_oldest(const std::string& interface) {
  // Items with a waiter are skipped. The first match from the front is the oldest retryable one,
  // because new items go to the back and retries return to the front.
  auto it = std::find_if(queue_.begin(), queue_.end(),
                         [&](const Item& i) { return i.interface == interface && !i.waiter; });
  if (it == queue_.end()) return;
  // Loss is counted and held_ updated while the item still exists, because both read its data,
  // interface and bytes.
  count_lost(*it, "backlog");
  LOG_WARNING("The backlog for {} is full: its oldest payload is dropped", interface);
  forget(*it);
  queue_.erase(it);
}

void Delivery::count_lost(const Item& item, const char* cause) {
  // Without a LossCounter, nothing is recorded.
  if (!loss_) return;
  if (const Json* records = records_of(item.data)) loss_->add_records(*records, cause);
}

void Delivery::forget(const Item& item) {
  auto& [payloads, bytes] = held_[item.interface];
  // Both subtractions are clamped at zero, so a mismatched count can never wrap the unsigned
  // values.
  payloads -= std::min<std::size_t>(payloads, 1);
  bytes -= std::min(bytes, item.bytes);
}

void Delivery::run(std::stop_token stop) {
  // pause starts at retry_first and doubles after each retried failure, up to retry_last: 1, 2, 4,
  // 8, 8 s with the defaults. A taken post resets it.
  Seconds pause = settings_.retry_first;
  bool down = false;
  auto last_said = Clock::now();
  // Exists only because the pause's condition_variable_any needs a lock to wait on.
  std::mutex pause_mutex;
  while (!stop.stop_requested()) {
    Item item;
    {
      std::unique_lock lock(mutex_);
      // Returns false only when a stop is requested while the queue is empty, which ends the
      // thread; if a stop comes with items queued, this iteration still pops one.
      if (!wake_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      item = std::move(queue_.front());
      queue_.pop_front();
      // The in-flight fields are set under the lock so that pending, flush and undelivered still
      // see the item after the lock is released.
      in_flight_ = true;
      in_flight_interface_ = item.interface;
      in_flight_since_ = Clock::now();
    }
    // Stays uncertain if attempt_ throws, so a state payload is then retried and any other
    // non-probe payload is counted as lost.
    PostResult result = PostResult::uncertain;
    try {
      result = attempt_(item.interface, item.data);
    } catch (const std::exception& e) {
      // The channel logs its own failures; an attempt that throws past it is said here.
      LOG_ERROR("A post to {} failed: {}", item.interface, e.what());
    }
    // A probe is answered at once and never kept; a state may be sent again whatever
    // happened, the rest only when it surely wasn't taken.
    const bool again = !item.waiter && (result == PostResult::not_taken ||
                                        (result == PostResult::uncertain && item.state));
    // taken resets the backoff. not_taken of a non-probe is retried. uncertain is retried only for
    // a state, and is otherwise counted as lost unless it was a probe. refused is never retried
    // and is always counted, probes included.
    if (result == PostResult::taken) {
      if (down) LOG_INFO("The porting server answers again");
      down = false;
      pause = settings_.retry_first;
    } else if (!again) {
      if (result == PostResult::refused) count_lost(item, "refused");
      else if (!item.waiter) count_lost(item, "uncertain");
    }
    // The waiter learns true only for taken; every other result, including an exception, gives
    // false.
    if (item.waiter) item.waiter->finish(result == PostResult::taken);
    {
      std::lock_guard lock(mutex_);
      in_flight_ = false;
      // Putting the retry back at the front keeps a destination's payloads in hand-over order. Its
      // held_ share is kept while it waits.
      if (again)
        queue_.push_front(std::move(item));
      else
        forget(item);
      // Signals flush only when nothing is queued and, since in_flight_ was just cleared, nothing
      // is in flight.
      if (queue_.empty()) {
        uint64_t one = 1;
        ssize_t ignored = idle_event_ ? ::write(idle_event_.get(), &one, sizeof one) : 0;
        (void)ignored;
      }
    }
    if (!again) continue;
    // The first failure after a success is always logged; after that, at most once a minute while
    // the server stays down.
    if (!down || Clock::now() - last_said >= std::chrono::minutes(1)) {
      // pending() takes mutex_ itself, which is why it is called here, outside the lock.
      LOG_WARNING("The porting server missed a payload; it is kept and sent again ({} waiting)", pending());
      last_said = Clock::now();
    }
    down = true;
    // Until it answers again: wake only to stop.
    std::unique_lock lock(pause_mutex);
    // Nothing ever notifies this fresh variable and its predicate is never true, so the wait ends
    // only when the pause runs out or a stop is requested; new sends do not cut it short.
    std::condition_variable_any().wait_for(lock, stop, pause, [] { return false; });
    // Each retried failure doubles the pause, capped at retry_last.
    pause = std::min(pause * 2, settings_.retry_last);
  }
}
