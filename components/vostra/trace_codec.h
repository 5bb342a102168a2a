// The text form of the interception library's records on the collection socket: `key:value`
// pairs joined by ";", each text ended by TEXT_END. The library encodes every key and value; the
// local master frames, the reference server and the agent's hang diagnosis decode them. Header
// only, so both sides share one definition.
#pragma once

#include <string>
#include <string_view>

namespace trace_codec {

// Ends each text on the collection socket, so that the local master knows a text is whole however
// the stream was cut. A control byte: encode never writes it raw, and neither does a JSON writer.
inline constexpr char TEXT_END = '\x1e';

namespace detail {
inline bool starts_word(std::string_view text, std::size_t at) {
  // The local master sorts and splits received texts at these words, so none may appear
  // inside a value.
  return text.compare(at, 9, "operation") == 0 || text.compare(at, 8, "deadlock") == 0;
}
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace detail

// '%', ':', ';', control bytes and the first letter of "operation" and "deadlock" become %XX.
inline void append_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '%' || c == ':' || c == ';' || c < 0x20 || c == 0x7f || detail::starts_word(text, i)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

// How much of `text` fits in `max` bytes without cutting a UTF-8 character in two (the codec
// passes bytes of 0x80 and above as they are).
inline std::size_t fitting(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text.size();
  std::size_t cut = max;
  for (int back = 0; back < 3 && cut > 1 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
  return cut;
}

inline std::string encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_encoded(out, text);
  return out;
}

// The inverse of encode; a '%' not followed by two hexadecimal digits stays as it is.
inline std::string decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    int hi = -1, lo = -1;
    if (text[i] == '%' && i + 2 < text.size()) {
      hi = detail::hex_value(text[i + 1]);
      lo = detail::hex_value(text[i + 2]);
    }
    if (hi >= 0 && lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace trace_codec
