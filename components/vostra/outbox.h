// One connection of the interception library to the local master's socket: every text goes out
// whole and ended by TEXT_END (trace_codec.h), which the connection also begins with, so the master
// knows from the first byte that it frames its texts. Owned and called by the sender thread only.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace vostra {

class Outbox {
 public:
  explicit Outbox(std::string socket_path) : path_(std::move(socket_path)) {}
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Sends one whole text now, connecting first if needed. False when nothing of it went out
  // (no master yet, or a full socket): the caller keeps it for later. What the socket doesn't take
  // at once (a text longer than one write, a socket that fills) goes out first on the next call.
  bool offer(std::string_view text);
  // Sends what is left of a text begun earlier; true when nothing is left.
  bool flush() { return connect_if_needed() && write_pending(); }
  // Sends as many of `texts` as the socket takes now, several to a write; removes those sent from
  // the front. False when some are left.
  bool offer_all(std::deque<std::string>& texts);
  bool connected() const { return fd_ >= 0; }
  bool idle() const { return pending_.empty(); }
  // The largest write the socket takes whole (one kernel buffer unit), known once connected.
  std::size_t max_write() const { return max_write_; }

 private:
  bool connect_if_needed();
  bool write_pending();
  // Sends framed bytes: false when none went out; the rest, if any, is pending.
  bool send_framed(std::string_view bytes);
  void close_connection();

  std::string path_;
  int fd_ = -1;
  std::size_t max_write_ = 16 * 1024;
  std::string pending_;  // the unsent tail of a text that began to go out
  std::string framed_;   // the text being offered, with its terminator: reused, so no allocation each time
};

}  // namespace vostra
