// The report loops of the Agent on the local master: trace groups and deadlock reports every
// second, the merged rank status of the node every five, and the exit drain.
#include "agent.h"
#include "json_scan.h"

#include "constant.h"
#include "input_checks.h"
#include "log.h"
#include "trace_record.h"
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

namespace {
// Deepest element of a rank-status payload: payload, its list, an entry, the entry's values.
constexpr int MAX_STATUS_DEPTH = 3;

agentlog::DropReport& status_drops() {
  static auto* drops = new agentlog::DropReport("from a status text");
  return *drops;
}

// A rank-status payload, or nothing: an object whose task name is text or null and whose
// entries are flat objects; parsed without building anything deeper than a status holds.
std::optional<Json> parse_status(std::string_view text, std::string& why) {
  bool too_deep = false;
  Json::parser_callback_t shallow = [&](int depth, Json::parse_event_t event, Json&) {
    if (depth >= MAX_STATUS_DEPTH &&
        (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start)) {
      too_deep = true;
      return false;
    }
    return true;
  };
  Json value = Json::parse(text.begin(), text.end(), shallow, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) {
    why = "not a JSON object";
    return std::nullopt;
  }
  if (too_deep) {
    why = "nested deeper than a rank status";
    return std::nullopt;
  }
  return value;
}

// What a status pass dropped, said in one line at the end of the pass.
struct StatusDrops {
  std::vector<std::string> shown;  // the first few, cut short
  std::size_t pieces = 0, bytes = 0;
  void add(std::string_view piece, const std::string& why) {
    ++pieces;
    bytes += piece.size();
    if (shown.size() < 4) shown.push_back("\"" + loggable(piece, 80) + "\" (" + why + ")");
  }
  void report() const {
    if (pieces)
      status_drops().dropped(std::to_string(pieces) + " pieces, " + std::to_string(bytes) +
                             " bytes, that are no rank status: " + join(shown, ", ") + (pieces > shown.size() ? ", ..." : ""));
  }
};

// Calls `take` for each rank-status object in `text`, in order; what isn't one goes to `drops`.
void for_each_status(std::string_view text, StatusDrops& drops, const std::function<void(const Json&)>& take) {
  auto drop = [&](std::string_view piece, const std::string& why) { drops.add(piece, why); };
  for (std::size_t at = 0; at < text.size();) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    if (at >= text.size()) break;
    std::size_t end;
    if (text[at] == '{' || text[at] == '[') {
      end = end_of_json_value(text, at);
      if (end == std::string_view::npos) {
        drop(text.substr(at), "cut short");
        break;
      }
      std::string why;
      if (text[at] == '[') {
        drop(text.substr(at, end - at), "not a JSON object");
      } else if (auto status = parse_status(text.substr(at, end - at), why)) {
        take(*status);
      } else {
        drop(text.substr(at, end - at), why);
      }
    } else {
      // Junk up to the next value; a damaged neighbour costs nothing valid.
      end = std::min(text.find_first_of("{[", at + 1), text.size());
      drop(text.substr(at, end - at), "not JSON");
    }
    at = end;
  }
}
}  // namespace

void Agent::report_status_once() {
  Json body = {{AgentConstants::TASK_NAME, ""}, {AgentConstants::RANK_INFO_LIST, Json::array()}};
  Json& list = body[AgentConstants::RANK_INFO_LIST];
  Json& name = body[AgentConstants::TASK_NAME];
  StatusDrops drops;
  while (list.size() < BATCH_LIMIT) {
    auto text = collector->status_buffer().pop_newest();
    if (!text) break;
    LOG_DEBUG("body_str is {}", loggable(*text, 1000));
    for_each_status(*text, drops, [&](const Json& msg) {
      if (name.is_null() || name == "") {
        auto it = msg.find(AgentConstants::TASK_NAME);
        name = it == msg.end() ? Json() : *it;
      }
      auto entries = msg.find(AgentConstants::RANK_INFO_LIST);
      if (entries != msg.end() && entries->is_array())
        for (auto& entry : *entries)
          if (entry.is_object()) list.push_back(entry);
    });
  }
  drops.report();
  if (!list.empty()) porting->batch_update_rank_info(body);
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

