// The hang tracker on what any peer could send: the input is cut into texts at newlines, each
// parsed as the local master parses a trace or deadlock text and fed under a clock that moves
// on; every verdict record it makes must name one of the six kinds and ranks in range notation.
#include "hang_tracker.h"
#include "trace_record.h"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace std::chrono_literals;
  static const std::set<std::string> kinds = {"cycle", "collective-mismatch", "outside-mpi", "unmatched", "paused", "unknown"};
  std::string_view input(reinterpret_cast<const char*>(data), size);
  HangTracker tracker;
  auto now = HangTracker::Clock::time_point{};
  std::size_t lines = 0;
  auto check = [&] {
    for (auto& v : tracker.take()) {
      if (!v["verdict"].is_string() || !kinds.count(v["verdict"].get<std::string>())) std::abort();
      if (!v["ranks"].is_string() || !parse_rank_list(v["ranks"].get<std::string>())) std::abort();
    }
  };
  while (!input.empty()) {
    auto end = input.find('\n');
    tracker.feed(parse_trace(input.substr(0, end)), now);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    if (++lines % 4 == 0) {
      now += 700ms;
      tracker.tick(now);
      check();
    }
  }
  tracker.tick(now + 1h);
  check();
  return 0;
}
