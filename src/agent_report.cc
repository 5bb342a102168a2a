// The report loops of the Agent on the local master: trace groups and deadlock reports every
// second, the merged rank status of the node (status_merge.h) every five, and the exit drain.
#include "agent.h"
#include "status_merge.h"

#include "constant.h"
#include "log.h"
#include "trace_record.h"
#include "utils.h"
#include "text.h"

#include <cctype>
#include <cmath>
#include <functional>
#include <optional>

Json Agent::parse_trace(std::string_view trace) { return parse_trace_record(trace); }

void Agent::Wake::notify() {
  {
    std::lock_guard lock(mutex_);
    notified_ = true;
  }
  cv_.notify_all();
}

bool Agent::Wake::wait(std::stop_token& stop, Seconds duration, Seconds gather) {
  std::unique_lock lock(mutex_);
  if (cv_.wait_for(lock, stop, duration, [this] { return notified_; }) && gather.count() > 0)
    cv_.wait_for(lock, stop, gather, [] { return false; });
  notified_ = false;
  return !stop.stop_requested();
}

void Agent::report(std::stop_token stop) {
  do {
    report_group_info();
    report_deadlock_info();
  } while (report_wake_.wait(stop, timings_.report_interval));
}

void Agent::report_group_info() {
  Json records = Json::array();
  TracePool& buffer = collector->buffer();
  while (buffer.size() > 0 && records.size() < BATCH_LIMIT) {
    Json record = parse_trace(buffer.pop());
    if (hang_tracker_) hang_tracker_->feed(record, Clock::now());
    // What the library itself could not send joins the master's own loss counts.
    if (auto dropped = record.find("dropped"); dropped != record.end() && record.value("operation", "") == "activity")
      if (auto n = natural_value(dropped->get<std::string>()); n && *n > 0) loss_.add(record.value("rank", ""), "library", *n, 0);
    records.push_back(std::move(record));
  }
  // What didn't reach the server since the last payload, with the rest: beyond the batch
  // limit if need be, so that no count waits.
  for (auto& lost : loss_.take()) records.push_back(std::move(lost));
  if (!records.empty()) porting->update_group_info(std::move(records));
}

void Agent::report_deadlock_info() {
  Json records = Json::array();
  while (records.size() < BATCH_LIMIT) {
    auto text = collector->deadlock_buffer().pop_newest();
    if (!text) break;
    Json record = parse_trace(*text);
    LOG_DEBUG("trace_param is {}", to_json_text(record));
    records.push_back(std::move(record));
  }
  // The node's view of the hang as a whole, when the node holds the whole job: a verdict
  // record (or its withdrawal) after the reports it rests on.
  if (hang_tracker_) {
    const auto now = Clock::now();
    for (auto it = records.rbegin(); it != records.rend(); ++it) hang_tracker_->feed(*it, now);
    hang_tracker_->tick(now);
    for (auto& verdict : hang_tracker_->take()) {
      LOG_WARNING("Hang diagnosis: {}", to_json_text(verdict));
      records.push_back(std::move(verdict));
    }
  }
  if (!records.empty()) porting->update_deadlock_info(records);
}

void Agent::report_status_once() {
  Json body = merge_statuses(collector->status_buffer(), BATCH_LIMIT);
  if (has_entries(body)) porting->batch_update_rank_info(body);
}

void Agent::report_start_status(std::stop_token stop) {
  do report_status_once();
  while (status_wake_.wait(stop, timings_.status_interval, timings_.status_gather));
}

void Agent::check_trace_pool(Seconds timeout) {
  if (!collector) return;
  const long checks = std::lround(std::floor(timeout / timings_.exit_interval));
  // The pool, and what was taken from it but not yet delivered.
  for (long i = 0; i < checks && (collector->buffer().size() > 0 || porting->pending() > 0); ++i)
    main_sleep(timings_.exit_interval);
}

