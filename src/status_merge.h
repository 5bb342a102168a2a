// The merge of the node's rank statuses, as functions of their inputs: the status-text scanner
// (several payloads, junk and cut texts in one text), the shallow parse of one payload, and the
// merge of a status buffer into the one payload the local master posts.
#pragma once

#include "json.h"
#include "trace_pool.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// One rank-status payload, or why the text is none.
struct ParsedStatus {
  std::optional<Json> status;
  std::string why;  // set when status is absent
};
// A rank-status payload: an object whose entries are flat objects; parsed without building
// anything deeper than a status holds.
ParsedStatus parse_status(std::string_view text);

// Takes the texts of `texts`, newest first, until the merged list holds `limit` entries or
// more (tested before each text) or none is left, and merges them: one payload with the task
// name of the newest text that has one and every entry, in order. What is no rank status is
// said in one line at the end.
Json merge_statuses(TextList& texts, std::size_t limit);
// Whether a merged payload has something to post.
bool has_entries(const Json& merged);
