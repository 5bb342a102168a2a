/*
 * Implements the two bounded queues: TracePool caps how many elements it holds, and TextList caps
 * the total bytes of its texts. Both push the oldest entries out first. Every method holds the
 * object's mutex for its whole body. The one exception is append_prefixed, which collects evicted
 * texts under the lock and calls `discarded` only after releasing it, so the callback can use the
 * pool again without deadlocking.
 */
#include "trace_pool.h"

std::optional<std::string> TracePool::append(std::string element) {
  std::lock_guard lock(mutex_);
  // A pool of capacity zero keeps nothing, so the new element is itself what falls out.
  if (max_len_ == 0) return element;
  std::optional<std::string> oldest;
  if (items_.size() >= max_len_) {
    oldest = std::move(items_.front());
    items_.pop_front();
  }
  items_.push_back(std::move(element));
  return oldest;
}

void TracePool::append_prefixed(std::string_view prefix, const std::vector<std::string_view>& pieces,
                                const std::function<void(std::string_view)>& discarded) {
  if (pieces.empty()) return;
  // Only the last max_len_ pieces can survive; e.g. capacity 3 and 5 pieces give first = 2, so
  // pieces 0 and 1 are never built. With capacity 0, first equals the piece count and the loop
  // adds nothing.
  std::size_t first = pieces.size() > max_len_ ? pieces.size() - max_len_ : 0;
  std::vector<std::string> pushed_out;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = first; i < pieces.size(); ++i) {
      if (items_.size() >= max_len_) {
        // Evicted strings are moved out only when a callback will see them; otherwise they are
        // just popped.
        if (discarded) pushed_out.push_back(std::move(items_.front()));
        items_.pop_front();
      }
      std::string trace;
      trace.reserve(prefix.size() + pieces[i].size());
      trace.append(prefix).append(pieces[i]);
      items_.push_back(std::move(trace));
    }
  }
  if (!discarded) return;
  // Reported oldest first: the pool's old elements, then the pieces never built, without the
  // prefix.
  for (auto& text : pushed_out) discarded(text);
  for (std::size_t i = 0; i < first; ++i) discarded(pieces[i]);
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

std::vector<std::string> TextList::append(std::string text) {
  std::vector<std::string> dropped;
  std::lock_guard lock(mutex_);
  bytes_ += text.size();
  items_.push_back(std::move(text));
  // At least one text always stays, even one bigger than the bound; e.g. a 10-byte bound holding 6
  // bytes and given 7 drops the 6-byte text and keeps 7.
  while (bytes_ > max_bytes_ && items_.size() > 1) {
    bytes_ -= items_.front().size();
    dropped.push_back(std::move(items_.front()));
    items_.pop_front();
  }
  return dropped;
}

std::optional<std::string> TextList::pop_newest() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  std::string back = std::move(items_.back());
  items_.pop_back();
  // Keeps bytes_ equal to the sum of the sizes held.
  bytes_ -= back.size();
  return back;
}

std::size_t TextList::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}
