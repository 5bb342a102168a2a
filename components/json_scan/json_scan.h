// One scan of JSON text for its nesting, skipping strings, before anything parses it: linear
// however deep the text nests. The agent finds where a value ends with it, and the reference
// server refuses a payload nested too deep. Header only.
#pragma once

#include <cstddef>
#include <string_view>

// Walks `text` from `at`; at every bracket outside strings calls `stop(depth, opening)` with the
// depth after it (the first opening bracket gives 1). Returns the index just past the bracket at
// which `stop` said true, or npos when the text ends first.
template <class Stop>
std::size_t scan_json_nesting(std::string_view text, std::size_t at, Stop&& stop) {
  long depth = 0;
  bool in_string = false;
  for (std::size_t i = at; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (stop(++depth, true)) return i + 1;
    } else if (c == '}' || c == ']') {
      if (stop(--depth, false)) return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the JSON array or object that begins at `at`; npos when the text ends first.
inline std::size_t end_of_json_value(std::string_view text, std::size_t at) {
  return scan_json_nesting(text, at, [](long depth, bool opening) { return !opening && depth == 0; });
}

// Whether any value of `text` nests deeper than `limit` levels.
inline bool json_nests_deeper_than(std::string_view text, long limit) {
  return scan_json_nesting(text, 0, [&](long depth, bool) { return depth > limit; }) != std::string_view::npos;
}
