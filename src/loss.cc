/*
 * Keeps a per-rank, per-cause tally of undelivered traces and calls under one mutex, fed directly
 * or from parsed trace and deadlock records, and drains it into `loss` records on take(). Totals
 * outside DIAGNOSIS_CAUSE build up separately for a rate-limited warning and carry across takes
 * until it is logged.
 */
#include "loss.h"

#include "log.h"
#include "trace_record.h"

#include <charconv>

namespace {
// Counts arrive as decimal text; a missing, non-string, unparsable, negative or overflowing value
// yields 0, and "12x" yields 12 since from_chars stops at the first non-digit.
std::uint64_t number(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return 0;
  const std::string& text = it->get_ref<const std::string&>();
  std::uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

std::string text_of(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}
}  // namespace

void LossCounter::add(std::string_view rank, std::string_view cause, std::uint64_t traces, std::uint64_t calls) {
  // Skipping empty additions keeps take() from emitting all-zero loss records.
  if (traces == 0 && calls == 0) return;
  std::lock_guard lock(mutex_);
  Count& c = counts_[{std::string(rank), std::string(cause)}];
  c.traces += traces;
  c.calls += calls;
  if (cause == DIAGNOSIS_CAUSE) return;
  unwarned_traces_ += traces;
  unwarned_calls_ += calls;
}

void LossCounter::add_trace_text(std::string_view trace, std::string_view cause) {
  add_records(Json::array({parse_trace(trace)}), cause);
}

void LossCounter::add_records(const Json& records, std::string_view cause) {
  if (!records.is_array()) return;
  for (auto& r : records) {
    if (!r.is_object()) continue;
    std::string operation = text_of(r, "operation");
    // A loss record already carries its own rank, cause and counts; any other record is one trace
    // under the caller's cause.
    if (operation == "loss") {
      add(text_of(r, "rank"), text_of(r, "cause"), number(r, "traces"), number(r, "calls"));
      continue;
    }
    add(text_of(r, "rank"), cause, 1, operation == "activity" ? number(r, "calls") : 0);
  }
}

Json LossCounter::take() {
  Json records = Json::array();
  std::uint64_t traces = 0, calls = 0;
  {
    std::lock_guard lock(mutex_);
    for (auto& [key, c] : counts_)
      records.push_back({{"operation", "loss"},
                         {"rank", key.first},
                         {"cause", key.second},
                         {"traces", std::to_string(c.traces)},
                         {"calls", std::to_string(c.calls)}});
    counts_.clear();
    auto now = std::chrono::steady_clock::now();
    // The first warning is due at once; after that totals keep accumulating until a minute has
    // passed. The log call runs after the lock is released.
    if (unwarned_traces_ && (last_warning_ == std::chrono::steady_clock::time_point{} ||
                             now - last_warning_ >= std::chrono::minutes(1))) {
      last_warning_ = now;
      traces = std::exchange(unwarned_traces_, 0);
      calls = std::exchange(unwarned_calls_, 0);
    }
  }
  if (traces)
    LOG_WARNING("{} traces ({} calls) could not be delivered to the porting server; the next trace payloads count them",
                traces, calls);
  return records;
}
