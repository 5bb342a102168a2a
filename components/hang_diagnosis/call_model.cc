#include "call_model.h"

#include "calls.h"

namespace hang {

// The model of a call comes from the library's own table (calls.def): what it doesn't intercept,
// it never reports, and nothing here guesses from names.
using vostra::CallKind;

namespace {

// A call that waits for every member of its communicator (and whether it has a root), or none.
// `request`: the operation of a pending request (MPI_Ibcast), else a call blocked in itself.
std::optional<bool> collective_rooted(const vostra::CallFacts& f, bool request) {
  if ((f.request != vostra::NO_ARG) != request) return std::nullopt;
  if (f.kind == CallKind::Rooted) return true;
  if (f.kind == CallKind::Collective) return false;
  return std::nullopt;
}

Component uncertain(std::string op, std::string why) {
  Component c;
  c.op = std::move(op);
  c.why = std::move(why);
  return c;
}

// One pending request of MPI_Wait*/MPI_Test*: `op/peer/tag/comm/root`, "-" where not applicable.
Component request_part(std::string_view text) {
  auto f = split(text, '/');
  if (f.size() != 5) return uncertain(std::string(text), "request not understood");
  auto field = [](std::string_view v) { return v == "-" ? std::string() : std::string(v); };
  Component c;
  c.op = std::string(f[0]);
  c.tag = field(f[2]);
  c.comm = field(f[3]);
  auto cannot_judge = [&](const char* why) {
    c.part = Part::uncertain;
    c.why = why;
    return c;
  };
  const vostra::CallFacts* facts = vostra::find_call(f[0]);
  if (!facts || facts->request == vostra::NO_ARG) return cannot_judge("how it completes is not modelled");
  bool send = facts->kind == CallKind::Send;
  bool recv = facts->kind == CallKind::Recv;
  if (send || recv) {
    c.part = send ? Part::send : Part::recv;
    if (recv && f[1] == "any") {
      c.any_source = true;
    } else if (auto peer = parse_rank(f[1])) {
      c.peer = *peer;
    } else {
      return cannot_judge("its peer is not reported");
    }
    return c;
  }
  if (auto rooted = collective_rooted(*facts, true)) {
    if (c.comm.empty()) return cannot_judge("its communicator is not reported");
    c.part = Part::collective;
    if (*rooted) c.root = field(f[4]);
    return c;
  }
  return cannot_judge("how it completes is not modelled");
}

}  // namespace

std::optional<Call> build_call(const HangRecord& r) {
  auto rank = parse_rank(value_of(r, "rank"));
  std::string call(value_of(r, "call"));
  if (!rank || call.empty()) return std::nullopt;
  Call c;
  c.rank = *rank;
  c.call = call;
  c.thread = thread_of(r);
  const vostra::CallFacts* facts = vostra::find_call(call);
  if (facts && facts->kind == CallKind::Finalize) {
    c.finalize = true;
    return c;
  }
  if (r.find("requests") != r.end()) {
    std::string_view wait = value_of(r, "wait");
    bool some = wait == "any" || wait == "some" ||
                (wait.empty() && (call.ends_with("any") || call.ends_with("some")));
    c.all = !some;
    std::string_view list = value_of(r, "requests");
    if (!list.empty())
      for (auto item : split(list, ',')) {
        if (c.parts.size() >= MAX_KEYS) break;
        c.parts.push_back(request_part(item));
      }
    if (c.parts.empty()) c.parts.push_back(uncertain(call, "no pending request is reported"));
    return c;
  }
  auto cannot_judge = [&](const char* why) {
    c.parts.push_back(uncertain(call, why));
    return c;
  };
  Component p;
  p.op = call;
  p.tag = std::string(value_of(r, "tag"));
  p.comm = std::string(value_of(r, "comm"));
  auto peer = parse_rank(value_of(r, "peer"));
  bool any = value_of(r, "wildcard") == "1";
  if (!facts || !facts->blocks()) return cannot_judge("how it completes is not modelled");
  if (facts->kind == CallKind::Send) {
    if (!peer) return cannot_judge("its peer is not reported");
    p.part = Part::send;
    p.peer = peer;
    c.parts.push_back(p);
  } else if (facts->kind == CallKind::Recv) {
    if (!peer && !any) return cannot_judge("its peer is not reported");
    p.part = Part::recv;
    p.peer = any ? std::nullopt : peer;
    p.any_source = any;
    c.parts.push_back(p);
  } else if (facts->kind == CallKind::Sendrecv) {
    // One peer and one tag are reported for both halves: wait for that peer, and let any
    // message between the two match.
    if (!peer) return cannot_judge("its peer is not reported");
    p.tag.clear();
    p.peer = peer;
    p.part = Part::send;
    c.parts.push_back(p);
    p.part = Part::recv;
    c.parts.push_back(p);
  } else if (facts->kind == CallKind::Init) {
    p.part = Part::collective;
    p.comm = "world";
    c.parts.push_back(p);
  } else if (auto rooted = collective_rooted(*facts, false)) {
    if (p.comm.empty()) return cannot_judge("its communicator is not reported");
    p.part = Part::collective;
    if (*rooted) p.root = std::string(value_of(r, "root"));
    c.parts.push_back(p);
  } else {
    // Partial collectives (neighbourhoods, new groups, intercommunicators, one-sided epochs)
    // wait for a part of the group the reports don't name.
    return cannot_judge("how it completes is not modelled");
  }
  return c;
}

bool tags_meet(const std::string& a, const std::string& b) {
  return a.empty() || b.empty() || a == "any" || b == "any" || a == b;
}
bool comms_meet(const std::string& a, const std::string& b) { return a.empty() || b.empty() || a == b; }

}  // namespace hang
