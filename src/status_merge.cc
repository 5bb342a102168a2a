/*
 * Scans the node's buffered status texts and merges their rank-status objects into the one payload
 * the local master posts. merge_statuses pops texts newest first and hands each to
 * for_each_status. That scanner cuts a text into separate JSON values with end_of_json_value and
 * gives each object to parse_status, which rejects anything nested past a rank status. Whatever is
 * no status is gathered in StatusDrops and said once per pass through a shared DropReport.
 */
#include "status_merge.h"

#include "constant.h"
#include "json_scan.h"
#include "log.h"
#include "text.h"

#include <cctype>
#include <functional>

namespace {
// Deepest element of a rank-status payload: payload, its list, an entry, the entry's values.
constexpr int MAX_STATUS_DEPTH = 3;

// Allocated once and never deleted, so every pass reports through the same DropReport.
agentlog::DropReport& status_drops() {
  static auto* drops = new agentlog::DropReport("from a status text");
  return *drops;
}
}  // namespace

ParsedStatus parse_status(std::string_view text) {
  bool too_deep = false;
  // Returning false at a container that opens at depth 3 or more skips that element, and too_deep
  // then rejects the whole text. Example: in {"list":[{"a":{}}]} the inner {} opens at depth 3.
  Json::parser_callback_t shallow = [&](int depth, Json::parse_event_t event, Json&) {
    if (depth >= MAX_STATUS_DEPTH &&
        (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start)) {
      too_deep = true;
      return false;
    }
    return true;
  };
  Json value = Json::parse(text.begin(), text.end(), shallow, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return {.why = "not a JSON object"};
  if (too_deep) return {.why = "nested deeper than a rank status"};
  return {.status = std::move(value)};
}

namespace {
// What a status pass dropped, said in one line at the end of the pass.
struct StatusDrops {
  std::vector<std::string> shown;  // the first few, cut short
  std::size_t pieces = 0, bytes = 0;
  void add(std::string_view piece, const std::string& why) {
    ++pieces;
    bytes += piece.size();
    // Only the first four are quoted; report adds ", ..." when more were counted.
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
      // npos means the value never closes, so the rest of the text is dropped as cut short.
      end = end_of_json_value(text, at);
      if (end == std::string_view::npos) {
        drop(text.substr(at), "cut short");
        break;
      }
      // A top-level array is dropped whole and never parsed.
      if (text[at] == '[') {
        drop(text.substr(at, end - at), "not a JSON object");
      } else if (auto parsed = parse_status(text.substr(at, end - at)); parsed.status) {
        take(*parsed.status);
      } else {
        drop(text.substr(at, end - at), parsed.why);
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

Json merge_statuses(TextList& texts, std::size_t limit) {
  Json body = {{AgentConstants::TASK_NAME, ""}, {AgentConstants::RANK_INFO_LIST, Json::array()}};
  Json& list = body[AgentConstants::RANK_INFO_LIST];
  Json& name = body[AgentConstants::TASK_NAME];
  StatusDrops drops;
  // The limit is tested before each text, so one text can carry the list past it: limit 10, list
  // at 8, next text with 5 entries gives 13.
  while (list.size() < limit) {
    auto text = texts.pop_newest();
    if (!text) break;
    LOG_DEBUG("body_str is {}", loggable(*text, 1000));
    for_each_status(*text, drops, [&](const Json& msg) {
      // A missing key sets name to null, which lets a later, older text still supply it.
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
  return body;
}

bool has_entries(const Json& merged) {
  auto list = merged.find(AgentConstants::RANK_INFO_LIST);
  return list != merged.end() && !list->empty();
}
