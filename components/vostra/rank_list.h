// Rank lists as every record writes them, in the range notation of Slurm and STAT: "0-3,7".
// One writer and one parser for the library, the agent's diagnosis and the reference server.
// Header only; scripts/hang_view.py mirrors both in Python (format_ranks, parse_ranks).
#pragma once

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rank_list {

// Runs of consecutive ranks become "first-last" (two in a row too: "2-3"), the rest stay single,
// all joined by ",". Meant for sorted lists; an unsorted one keeps its order run by run.
inline std::string format(const std::vector<int>& ranks) {
  std::string out;
  for (std::size_t i = 0; i < ranks.size();) {
    std::size_t j = i;
    while (j + 1 < ranks.size() && ranks[j + 1] == ranks[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(ranks[i]);
    if (j > i) out += '-' + std::to_string(ranks[j]);
    i = j + 1;
  }
  return out;
}

// "0-3,8,10-12" or "4,0,2": the ranks, in the order written (duplicates kept); none when an item
// isn't a rank or a rising range of ranks below `max_rank`, or the ranks would exceed `max_total`.
inline std::optional<std::vector<int>> parse(std::string_view text, int max_rank, std::size_t max_total) {
  std::vector<int> out;
  if (text.empty()) return out;
  auto rank = [&](std::string_view s) -> std::optional<int> {
    int v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0 || v >= max_rank) return std::nullopt;
    return v;
  };
  std::size_t total = 0;
  for (;;) {
    auto comma = text.find(',');
    auto item = text.substr(0, comma);
    auto dash = item.find('-');
    auto first = rank(item.substr(0, dash));
    auto last = dash == std::string_view::npos ? first : rank(item.substr(dash + 1));
    if (!first || !last || *last < *first) return std::nullopt;
    total += static_cast<std::size_t>(*last - *first) + 1;
    if (total > max_total) return std::nullopt;
    for (int r = *first; r <= *last; ++r) out.push_back(r);
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace rank_list
