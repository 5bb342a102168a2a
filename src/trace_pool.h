// The local master's three buffers: the bounded trace pool and the two unbounded text
// lists (status, deadlock). Each owns its lock; every operation is atomic under it.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TracePool {
 public:
  explicit TracePool(std::size_t max_len) : max_len_(max_len) {}
  // Adds at the tail; when full the oldest element goes first.
  void append(std::string element);
  // As many appends, in order, of `prefix` + each piece, under one lock. Pieces that later
  // ones would push out at once are never built.
  void append_prefixed(std::string_view prefix, const std::vector<std::string_view>& pieces);
  // The oldest element, or "" when the pool is empty.
  std::string pop();
  std::size_t size() const;

 private:
  const std::size_t max_len_;
  mutable std::mutex mutex_;
  std::deque<std::string> items_;
};

class TextList {
 public:
  void append(std::string text);
  // Removes the newest text; nothing when empty.
  std::optional<std::string> pop_newest();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> items_;
};
