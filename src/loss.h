// What the local master could not deliver, counted per rank and cause, so that what the server
// received plus these counts equals what the ranks made. The collection (a full pool, a text cut
// by its peer's end), the delivery (a full backlog, an answer that never came) and the report loop
// (the library's own counts) add to it; the report thread sends it as `loss` records and warns
// once a minute. One cause stands apart: DIAGNOSIS_CAUSE.
#pragma once

#include "json.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

// The cause of hang reports delivered but kept only in part by the node's hang tracker: counted,
// but no part of the warning about what didn't reach the server.
inline constexpr std::string_view DIAGNOSIS_CAUSE = "diagnosis";

class LossCounter {
 public:
  void add(std::string_view rank, std::string_view cause, std::uint64_t traces, std::uint64_t calls);
  // Counts one trace text as received (its rank, and its calls where it is an activity record).
  void add_trace_text(std::string_view trace, std::string_view cause);
  // Counts every record of a trace or deadlock array: its rank, and its calls where it is an
  // activity record. Loss records among them count again, so no count is lost with them.
  void add_records(const Json& records, std::string_view cause);
  // The counts since the last take, one `loss` record per rank and cause; empty when nothing
  // was lost. Logs a warning with the totals at most once a minute.
  Json take();

 private:
  struct Count {
    std::uint64_t traces = 0, calls = 0;
  };
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Count> counts_;
  std::chrono::steady_clock::time_point last_warning_{};
  std::uint64_t unwarned_traces_ = 0, unwarned_calls_ = 0;
};
