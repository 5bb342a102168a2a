// A record's values as the hang diagnosis reads them: decoded (HangRecord), then numbers, ranks,
// seconds, a report's thread and sequence, and rank lists in range notation, each within the
// bounds the diagnosis holds to. The call model, the diagnosis, the tracker and the reference
// server read records through it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One record of the library (as parse_trace makes it) with its keys and values decoded.
using HangRecord = std::map<std::string, std::string, std::less<>>;

// A record with its text members decoded (members that aren't text are dropped); without
// `with_stack`, its frames (frame0, frame1, ...) are dropped too.
HangRecord decode_record(const nlohmann::ordered_json& record, bool with_stack = true);
// The records' rank lists (rank_list.h), "0-3,8,10-12" or "0,2,4", sorted and without repeats;
// none when malformed.
std::optional<std::vector<int>> parse_rank_list(std::string_view text);
// Sorted ranks in the records' range notation (rank_list.h): "0-3,8", "2-3".
std::string format_rank_list(const std::vector<int>& ranks);

namespace hang {

// Bounds on what a record may make us hold: the reference server parses whatever arrives.
constexpr int MAX_RANK = 1 << 20;
constexpr std::size_t MAX_LIST = 1 << 20;  // one member list
constexpr std::size_t MAX_KEYS = 128;      // of one record

// The value of `key`, empty when the record has none.
std::string_view value_of(const HangRecord& r, std::string_view key);
// The pieces of `text` between each `separator`, empty ones included.
std::vector<std::string_view> split(std::string_view text, char separator);
// The whole of `s` as a decimal integer, else none.
std::optional<long long> parse_integer(std::string_view s);
// A world rank below MAX_RANK.
std::optional<int> parse_rank(std::string_view s);
// A finite, non-negative number of seconds.
std::optional<double> parse_seconds(std::string_view s);
// The thread of a report: the thread index of its id (rank.thread.sequence), else `thread`.
std::string thread_of(const HangRecord& r);
// The sequence number of a report's id (rank.thread.sequence).
std::optional<unsigned long long> sequence_of(const HangRecord& r);

}  // namespace hang
