#include "trace_pool.h"

void TracePool::append(std::string element) {
  std::lock_guard lock(mutex_);
  if (max_len_ == 0) return;
  if (items_.size() >= max_len_) items_.pop_front();
  items_.push_back(std::move(element));
}

void TracePool::append_prefixed(std::string_view prefix, const std::vector<std::string_view>& pieces) {
  if (max_len_ == 0 || pieces.empty()) return;
  std::size_t first = pieces.size() > max_len_ ? pieces.size() - max_len_ : 0;
  std::lock_guard lock(mutex_);
  for (std::size_t i = first; i < pieces.size(); ++i) {
    if (items_.size() >= max_len_) items_.pop_front();
    std::string trace;
    trace.reserve(prefix.size() + pieces[i].size());
    trace.append(prefix).append(pieces[i]);
    items_.push_back(std::move(trace));
  }
}

std::string TracePool::pop() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return "";
  std::string front = std::move(items_.front());
  items_.pop_front();
  return front;
}

std::size_t TracePool::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

void TextList::append(std::string text) {
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(text));
}

std::optional<std::string> TextList::pop_newest() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  std::string back = std::move(items_.back());
  items_.pop_back();
  return back;
}

std::size_t TextList::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}
