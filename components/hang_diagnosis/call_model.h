// The call model: what a blocked call waits for, made from its report and the library's own
// table of calls (calls.def): messages to or from peers, collectives, and what can't be judged.
// The diagnosis builds its wait-for graph from it.
#pragma once

#include "record_values.h"

#include <optional>
#include <string>
#include <vector>

namespace hang {

enum class Part { send, recv, collective, uncertain };

// One thing a blocked call waits for: a message to or from a peer, a collective, or something
// the graph can't judge (then it counts as able to complete: no verdict rests on it).
struct Component {
  Part part = Part::uncertain;
  std::string op;  // the call itself, or the operation of one of its requests
  std::optional<int> peer;
  bool any_source = false;
  std::string tag;  // as reported: a number, "any", or empty
  std::string comm, root;
  std::string why;  // why an uncertain part can't be judged
  int node = -1;
  bool matched = false;  // a blocked call at the other end matches it
};

struct Call {
  int rank = 0;
  std::string thread, call;
  bool finalize = false;
  bool all = true;  // completes when every part does; false: when any one does
  std::vector<Component> parts;
  int node = -1;
};

// The model of a reported blocked call; none when the report names no rank or call.
std::optional<Call> build_call(const HangRecord& r);
// Whether a send and a receive with these tags, or these communicators, can meet (empty: not
// reported, so they may).
bool tags_meet(const std::string& a, const std::string& b);
bool comms_meet(const std::string& a, const std::string& b);

}  // namespace hang
