/*
 * String helpers: joining, ASCII white-space trimming, and UTF-8 validation, repair and log-safe
 * escaping. Every UTF-8 decision goes through utf8_sequence, which measures one well-formed
 * sequence. valid_utf8_prefix walks those sequences with an eight-byte ASCII fast path, and
 * is_valid_utf8 and to_valid_utf8 build on that prefix. loggable steps sequence by sequence on its
 * own.
 */
#include "text.h"

#include <cstdint>
#include <cstring>

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator goes only between parts: {"a","b"} with "," gives "a,b"; an empty vector gives
    // "".
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string_view trim_view(std::string_view text) {
  auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::string trim(std::string_view text) { return std::string(trim_view(text)); }

namespace {
// Length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence(std::string_view s) {
  // `s` must be non-empty: byte 0 is read unchecked.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  // Lead bytes 0x80..0xC1 give 0: they are continuation bytes, or C0 and C1, which could only
  // begin overlong forms. C3 A9, for example, gives length 2.
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (len == 0 || c > 0xF4 || s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i)
    if ((b(i) & 0xC0) != 0x80) return 0;
  if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
  if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogates
  if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
  if (c == 0xF4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
  return len;
}
}  // namespace

std::size_t valid_utf8_prefix(std::string_view bytes) {
  const std::size_t size = bytes.size();
  while (!bytes.empty()) {
    // Traces are nearly all ASCII: skip eight such bytes at a time.
    while (bytes.size() >= 8) {
      uint64_t word;
      std::memcpy(&word, bytes.data(), 8);
      // Any high bit among the eight bytes sends control to the per-sequence check; memcpy avoids
      // an unaligned load.
      if (word & 0x8080808080808080ull) break;
      bytes.remove_prefix(8);
    }
    if (bytes.empty()) break;
    std::size_t n = utf8_sequence(bytes);
    if (!n) break;
    bytes.remove_prefix(n);
  }
  return size - bytes.size();
}

bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (;;) {
    // Each bad byte becomes one U+FFFD and scanning resumes at the next byte, so a truncated E2 82
    // at the end yields two replacements.
    std::size_t n = valid_utf8_prefix(bytes);
    out.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (bytes.empty()) return out;
    out += "\xEF\xBF\xBD";
    bytes.remove_prefix(1);
  }
}

std::string loggable(std::string_view outside, std::size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  std::string_view rest = outside;
  while (!rest.empty() && out.size() < limit) {
    std::size_t n = utf8_sequence(rest);
    unsigned char c = static_cast<unsigned char>(rest[0]);
    // C1 controls are valid UTF-8 but still escaped. C2 is written as \xc2 now, and the following
    // byte fails as a lead on the next pass.
    bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(rest[1]) < 0xA0;  // U+0080..U+009F
    if (n == 1 && (c < 0x20 || c == 0x7f)) {
      if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else out += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    } else if (n == 0 || c1) {
      out += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
      n = 1;
    } else if (c == '\\') {
      // Doubling backslashes keeps the \n and \xHH escapes apart from input that already held a
      // backslash.
      out += "\\\\";
    } else {
      out.append(rest.substr(0, n));
    }
    rest.remove_prefix(n);
  }
  // The length given is of the whole input, not of what was kept.
  if (!rest.empty()) out += "... (" + std::to_string(outside.size()) + " bytes)";
  return out;
}
