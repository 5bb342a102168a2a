// The local master's posts to the server, made by one thread of their own in the order they
// were handed over, so that no stage — the main thread above all — waits for the network.
// What the server missed because it could not be reached or refused it is kept in a bounded
// backlog per destination and sent again, in order, once it answers; what a bound drops is
// counted as loss. PortingClient owns one on the local master.
#pragma once

#include "channel.h"
#include "json.h"
#include "loss.h"
#include "signal_wait.h"
#include "unique_fd.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

class Delivery {
 public:
  // One attempt at a post, through the channel.
  using Attempt = std::function<PostResult(const std::string& interface, const Json& data)>;

  struct Settings {
    std::size_t backlog_payloads = 64;         // per destination
    std::size_t backlog_bytes = 16u << 20;     // per destination
    Seconds retry_first{1}, retry_last{8};     // pauses while the server doesn't answer
  };

  Delivery(Attempt attempt, Settings settings, LossCounter* loss);
  ~Delivery();  // stops after the post in flight; what waits is dropped
  Delivery(const Delivery&) = delete;

  // Hands a payload over; never blocks. A `state` (a rank status) may be sent twice; anything
  // else is sent again only when the server surely didn't take it.
  void send(const std::string& interface, Json data, bool state);
  // Posts once, in its turn, and waits for the answer on the main thread, signals handled
  // meanwhile: the probe. Never kept for later. Nothing when no answer came by `deadline` (the
  // post goes on in the background and its answer is dropped).
  std::optional<bool> send_and_wait(const std::string& interface, Json data, Clock::time_point deadline);
  // Payloads handed over and not yet taken or dropped.
  std::size_t pending() const;
  // Waits on the main thread, signals handled meanwhile, until nothing is pending or `patience`
  // has passed; true when nothing is.
  bool flush(Seconds patience);
  // What is still undelivered, said for the log: the post in flight, how long it has waited
  // for its answer, and how many wait behind it. Nothing when all is delivered.
  std::optional<std::string> undelivered() const;

 private:
  struct Waiter;
  struct Item {
    std::string interface;
    Json data;
    bool state = false;
    std::size_t bytes = 0;
    std::shared_ptr<Waiter> waiter;
  };
  void run(std::stop_token stop);
  void drop_oldest(const std::string& interface);  // with the lock held
  void count_lost(const Item& item, const char* cause);
  void forget(const Item& item);  // with the lock held

  const Attempt attempt_;
  const Settings settings_;
  LossCounter* loss_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<Item> queue_;
  std::map<std::string, std::pair<std::size_t, std::size_t>> held_;  // destination -> payloads, bytes
  bool in_flight_ = false;
  std::string in_flight_interface_;
  Clock::time_point in_flight_since_{};
  UniqueFd idle_event_;  // readable once the queue has emptied with nothing in flight
  std::jthread thread_;  // last: stopped and joined first
};
