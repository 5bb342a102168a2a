// The local master's three buffers: the bounded trace pool and the status and deadlock lists,
// bounded in bytes. Each owns its lock and every operation is atomic under it; what a bound
// pushes out is handed back to the caller, after the lock is released, to be counted.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TracePool {
 public:
  explicit TracePool(std::size_t max_len) : max_len_(max_len) {}
  // Adds at the tail; when full the oldest element goes first, and is returned.
  std::optional<std::string> append(std::string element);
  // As many appends, in order, of `prefix` + each piece, under one lock. Pieces that later
  // ones would push out at once are never built. `discarded` sees every text pushed out
  // (without the prefix for pieces never built), once the lock is released.
  void append_prefixed(std::string_view prefix, const std::vector<std::string_view>& pieces,
                       const std::function<void(std::string_view)>& discarded = {});
  // The oldest element, or "" when the pool is empty.
  std::string pop();
  std::size_t size() const;
  std::size_t capacity() const { return max_len_; }

 private:
  const std::size_t max_len_;
  mutable std::mutex mutex_;
  std::deque<std::string> items_;
};

class TextList {
 public:
  explicit TextList(std::size_t max_bytes = std::numeric_limits<std::size_t>::max()) : max_bytes_(max_bytes) {}
  // Adds `text`; while the list holds more than its bytes, the oldest texts go and are returned.
  std::vector<std::string> append(std::string text);
  // Removes the newest text; nothing when empty.
  std::optional<std::string> pop_newest();
  std::size_t size() const;

 private:
  const std::size_t max_bytes_;
  mutable std::mutex mutex_;
  std::deque<std::string> items_;
  std::size_t bytes_ = 0;
};
