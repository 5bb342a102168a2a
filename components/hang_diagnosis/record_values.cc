/*
 * Reads a decoded record's text values as integers, ranks, seconds, thread indexes, sequence
 * numbers and rank lists. Each parse fails unless it uses the whole text, so a trailing character
 * or an empty value gives none. decode_record builds the map that the other helpers read and caps
 * it at MAX_KEYS entries. thread_of and sequence_of both split the report id at its dots.
 */
#include "record_values.h"

#include "rank_list.h"
#include "trace_codec.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace hang {

std::string_view value_of(const HangRecord& r, std::string_view key) {
  auto it = r.find(key);
  return it == r.end() ? std::string_view() : std::string_view(it->second);
}

// At least one piece is always returned: "" gives {""} and "a..b" gives {"a", "", "b"}. The loop
// ends only when no separator is left.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = text.find(separator);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

std::optional<long long> parse_integer(std::string_view s) {
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars takes a leading minus but no plus sign or white space, so "-1" parses while "+1"
  // and " 1" fail; a value too large for long long fails through its error code.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int> parse_rank(std::string_view s) {
  auto v = parse_integer(s);
  // MAX_RANK itself is out of range: 1048575 is accepted and 1048576 is refused.
  if (!v || *v < 0 || *v >= MAX_RANK) return std::nullopt;
  return static_cast<int>(*v);
}

std::optional<double> parse_seconds(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v) || v < 0)
    return std::nullopt;
  return v;
}

// The thread of a report: the thread index of its id (rank.thread.sequence), else `thread`.
std::string thread_of(const HangRecord& r) {
  auto parts = split(value_of(r, "id"), '.');
  // An id such as "4.2.17" gives thread "2"; "4..17" or an id with two parts falls back to the
  // thread key.
  if (parts.size() == 3 && !parts[1].empty()) return std::string(parts[1]);
  return std::string(value_of(r, "thread"));
}

std::optional<unsigned long long> sequence_of(const HangRecord& r) {
  auto parts = split(value_of(r, "id"), '.');
  if (parts.size() != 3) return std::nullopt;
  unsigned long long v = 0;
  auto s = parts[2];
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace hang

using hang::MAX_KEYS;
using hang::MAX_LIST;
using hang::MAX_RANK;

HangRecord decode_record(const nlohmann::ordered_json& record, bool with_stack) {
  HangRecord out;
  if (!record.is_object()) return out;
  for (auto& [key, value] : record.items()) {
    // The cap counts only members that were kept, so skipped members never use it up.
    if (out.size() >= MAX_KEYS) break;
    if (!value.is_string() || (!with_stack && key.starts_with("frame"))) continue;
    out[trace_codec::decode(key)] = trace_codec::decode(value.get_ref<const std::string&>());
  }
  return out;
}

std::optional<std::vector<int>> parse_rank_list(std::string_view text) {
  auto out = rank_list::parse(text, MAX_RANK, MAX_LIST);
  if (!out) return std::nullopt;
  std::sort(out->begin(), out->end());
  out->erase(std::unique(out->begin(), out->end()), out->end());
  return out;
}

std::string format_rank_list(const std::vector<int>& ranks) { return rank_list::format(ranks); }
