// Where each text ends on one collection connection, however the kernel cut the stream. The
// interception library ends every text with TEXT_END (trace_codec.h); a peer that never sent one
// (the other ranks' agents, an older sender) has a text end where the next begins, where its JSON
// object closes, or once it has been quiet a while. One per connection, fed by the server's loop.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

class TextAssembler {
 public:
  using Sink = std::function<void(std::string_view text)>;

  // Texts longer than `max_text` bytes are handed on in pieces of at most that size.
  explicit TextAssembler(std::size_t max_text) : max_text_(max_text) {}

  // The bytes of one receive: `whole` gets every text they complete, in order. True when they
  // held a terminator.
  bool feed(std::string_view bytes, const Sink& whole);
  // The peer has been quiet, or has closed: what a peer that frames nothing left is whole.
  void quiet(const Sink& whole);

  // Bytes of a text not yet whole.
  std::string_view held() const { return held_; }
  // The peer ends its texts itself: only a terminator ends one.
  bool framed() const { return framed_; }
  // Forgets what is held (a framed peer closed in the middle of a text).
  void drop_held();

 private:
  enum class Kind { undecided, json, traces, other };
  // Hands `text` on, in pieces of at most max_text_ bytes.
  void emit(std::string_view text, const Sink& whole) const;
  void split_unframed(const Sink& whole);
  void cut_long(const Sink& whole);
  void restart();

  const std::size_t max_text_;
  std::string held_;
  bool framed_ = false;
  // Where the text being held was looked at up to, so a trickle is scanned once.
  Kind kind_ = Kind::undecided;
  std::size_t scanned_ = 0;
  std::size_t depth_ = 0;
  bool in_string_ = false, escaped_ = false;
};
