/*
 * Splits a trace text at each ";" and keeps the pieces with exactly one ":" as key and value, with
 * keys in the order they first appear.
 */
#include "trace_record.h"

#include "text.h"

nlohmann::ordered_json parse_trace(std::string_view trace) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  auto& pairs = record.get_ref<nlohmann::ordered_json::object_t&>();
  std::string_view rest = trim_view(trace);
  for (;;) {
    auto semicolon = rest.find(';');
    std::string_view piece = trim_view(rest.substr(0, semicolon));
    auto colon = piece.find(':');
    // "a:b:c" and "ab" are skipped. Only the piece as a whole is trimmed, so "k : v" keeps the key
    // "k " and the value " v", and ":v" keeps an empty key.
    if (colon != std::string_view::npos && piece.find(':', colon + 1) == std::string_view::npos) {
      // A repeated key takes the new value and keeps its first place.
      auto [it, added] = pairs.emplace(std::string(piece.substr(0, colon)), std::string(piece.substr(colon + 1)));
      if (!added) it->second = std::string(piece.substr(colon + 1));
    }
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  return record;
}
