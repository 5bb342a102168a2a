#include "text_assembler.h"

#include "trace_codec.h"

#include <algorithm>

namespace {

constexpr std::string_view kWords[] = {"operation", "deadlock"};
constexpr std::size_t kLongestWord = 9;
constexpr std::size_t kKeptCapacity = 64 * 1024;

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// 1: `text` begins with a sorting word; 0: it doesn't; -1: too short to tell yet.
int begins_with_word(std::string_view text) {
  bool maybe = false;
  for (auto word : kWords) {
    std::size_t n = std::min(word.size(), text.size());
    if (text.substr(0, n) != word.substr(0, n)) continue;
    if (n == word.size()) return 1;
    maybe = true;
  }
  return maybe ? -1 : 0;
}

}  // namespace

void TextAssembler::restart() {
  held_.clear();
  if (held_.capacity() > kKeptCapacity) std::string().swap(held_);
  kind_ = Kind::undecided;
  scanned_ = depth_ = 0;
  in_string_ = escaped_ = false;
}

void TextAssembler::drop_held() { restart(); }

void TextAssembler::emit(std::string_view text, const Sink& whole) const {
  while (text.size() > max_text_) {
    std::size_t n = trace_codec::fitting(text, max_text_);
    whole(text.substr(0, n));
    text.remove_prefix(n);
  }
  if (!text.empty()) whole(text);
}

bool TextAssembler::feed(std::string_view bytes, const Sink& whole) {
  bool ended = false;
  for (auto end = bytes.find(trace_codec::TEXT_END); end != std::string_view::npos;
       end = bytes.find(trace_codec::TEXT_END)) {
    if (!framed_) {
      // What came before the first terminator ends as an unframed peer's texts do, up to it.
      held_.append(bytes.substr(0, end));
      split_unframed(whole);
      bytes.remove_prefix(end);
      end = 0;
    }
    ended = framed_ = true;
    if (held_.empty()) {
      emit(bytes.substr(0, end), whole);  // the common case: a whole text in one receive, never copied
    } else {
      held_.append(bytes.substr(0, end));
      emit(held_, whole);
      restart();
    }
    bytes.remove_prefix(end + 1);
  }
  held_.append(bytes);
  if (!framed_) split_unframed(whole);
  cut_long(whole);
  return ended;
}

void TextAssembler::cut_long(const Sink& whole) {
  while (held_.size() > max_text_) {
    std::size_t n = trace_codec::fitting(held_, max_text_);
    whole(std::string_view(held_).substr(0, n));
    held_.erase(0, n);
    // What follows continues a text: it ends as a text of no kind does.
    kind_ = Kind::other;
    scanned_ = 0;
  }
}

void TextAssembler::split_unframed(const Sink& whole) {
  std::size_t start = 0;
  for (;;) {
    if (kind_ == Kind::undecided) {
      while (start < held_.size() && space(held_[start])) ++start;
      if (start == held_.size()) break;
      std::string_view rest = std::string_view(held_).substr(start);
      if (rest.front() == '{') {
        kind_ = Kind::json;
        scanned_ = start;
        depth_ = 0;
        in_string_ = escaped_ = false;
      } else {
        int word = begins_with_word(rest);
        if (word < 0) break;
        kind_ = word ? Kind::traces : Kind::other;
        scanned_ = start + 1;
      }
    }
    std::size_t end = std::string_view::npos;
    if (kind_ == Kind::json) {
      // A forwarded status is one JSON object: it ends where its braces close.
      for (; scanned_ < held_.size() && end == std::string_view::npos; ++scanned_) {
        char c = held_[scanned_];
        if (in_string_) {
          if (escaped_) escaped_ = false;
          else if (c == '\\') escaped_ = true;
          else if (c == '"') in_string_ = false;
        } else if (c == '"') {
          in_string_ = true;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if ((c == '}' || c == ']') && depth_ > 0 && --depth_ == 0) {
          end = scanned_ + 1;
        }
      }
    } else if (kind_ == Kind::traces) {
      // The codec keeps the sorting words out of every value: where one begins, so does a text.
      std::size_t from = std::max(start + 1, scanned_ > kLongestWord ? scanned_ - (kLongestWord - 1) : 0);
      std::string_view view(held_);
      for (auto word : kWords) end = std::min(end, view.find(word, from));
      scanned_ = held_.size();
    }
    if (end == std::string_view::npos) break;
    emit(std::string_view(held_).substr(start, end - start), whole);
    start = end;
    kind_ = Kind::undecided;
  }
  held_.erase(0, start);
  scanned_ = scanned_ > start ? scanned_ - start : 0;
}

void TextAssembler::quiet(const Sink& whole) {
  if (!framed_) emit(held_, whole);
  restart();
}
