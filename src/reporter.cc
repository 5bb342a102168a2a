#include "reporter.h"

#include "log.h"
#include "signal_wait.h"
#include "status_merge.h"
#include "trace_record.h"
#include "input_checks.h"

#include <cmath>

Reporter::Reporter(PortingClient& porting, Collector& collector, Timings timings)
    : porting_(porting), collector_(collector), timings_(timings) {}

Reporter::~Reporter() {
  report_thread_.request_stop();
  status_thread_.request_stop();
}

void Reporter::diagnose_hangs(long node_ranks) {
  hang_tracker_.emplace(HangTrackerOptions{
      .scope = "node",
      .node_ranks = node_ranks,
      .dropped = [this](std::string_view rank) { loss_.add(rank, DIAGNOSIS_CAUSE, 1, 0); }});
}

CollectionHooks Reporter::collection_hooks() {
  return {.loss = &loss_, .wake_report = [this] { report_wake_.notify(); }, .wake_status = [this] { status_wake_.notify(); }};
}

void Reporter::start() {
  report_thread_ = std::jthread([this](std::stop_token stop) {
    agentlog::run_thread("report", [&] { report(stop); });
  });
  status_thread_ = std::jthread([this](std::stop_token stop) {
    agentlog::run_thread("status", [&] { report_start_status(stop); });
  });
}

void Reporter::Wake::notify() {
  {
    std::lock_guard lock(mutex_);
    notified_ = true;
  }
  cv_.notify_all();
}

bool Reporter::Wake::wait(std::stop_token& stop, Seconds duration, Seconds gather) {
  std::unique_lock lock(mutex_);
  if (cv_.wait_for(lock, stop, duration, [this] { return notified_; }) && gather.count() > 0)
    cv_.wait_for(lock, stop, gather, [] { return false; });
  notified_ = false;
  return !stop.stop_requested();
}

void Reporter::report(std::stop_token stop) {
  do {
    report_group_info();
    report_deadlock_info();
  } while (report_wake_.wait(stop, timings_.report_interval));
}

void Reporter::report_group_info() {
  Json records = Json::array();
  TracePool& buffer = collector_.buffer();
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
  if (!records.empty()) porting_.update_group_info(std::move(records));
}

void Reporter::report_deadlock_info() {
  Json records = Json::array();
  while (records.size() < BATCH_LIMIT) {
    auto text = collector_.deadlock_buffer().pop_newest();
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
  if (!records.empty()) porting_.update_deadlock_info(records);
}

void Reporter::report_status_once() {
  Json body = merge_statuses(collector_.status_buffer(), BATCH_LIMIT);
  if (has_entries(body)) porting_.batch_update_rank_info(body);
}

void Reporter::report_start_status(std::stop_token stop) {
  do report_status_once();
  while (status_wake_.wait(stop, timings_.status_interval, timings_.status_gather));
}

void Reporter::check_trace_pool(Seconds timeout) {
  const long checks = std::lround(std::floor(timeout / timings_.exit_interval));
  // The pool, and what was taken from it but not yet delivered.
  for (long i = 0; i < checks && (collector_.buffer().size() > 0 || porting_.pending() > 0); ++i)
    main_sleep(timings_.exit_interval);
}

