// A trace or deadlock text as a record: key:value pairs split at ";" and ":", an ordered map of
// text to text. The agent's report loops and loss count read texts this way, and the diagnosis
// (record_values.h) decodes what it makes.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

// White space around a piece is trimmed; a piece without exactly one ":" is skipped; a
// repeated key takes the new value and keeps its first place.
nlohmann::ordered_json parse_trace(std::string_view trace);
