// The status merge on arbitrary status texts: it never throws, and what it makes is an object
// whose rank_info_list holds every entry of the valid objects it was given, or nothing.
#include "log.h"
#include "porting_client.h"
#include "status_merge.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  agentlog::logger().set_level(spdlog::level::off);
  TextList texts(16u << 20);
  texts.append(std::string(reinterpret_cast<const char*>(data), size));
  Json merged = merge_statuses(texts, 256);
  if (!merged.is_object() || !merged["rank_info_list"].is_array()) std::abort();
  // What would be posted reads back as a payload with every merged entry.
  if (has_entries(merged)) {
    Json posted = Json::parse(to_json_text(merged));
    if (!posted.is_object() || posted["rank_info_list"].size() != merged["rank_info_list"].size()) std::abort();
  }
  if (texts.pop_newest()) std::abort();  // one text, taken whole
  return 0;
}
