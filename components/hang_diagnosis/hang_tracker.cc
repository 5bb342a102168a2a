/*
 * Turns one job's stream of trace, report and resolution records into verdict records. feed sorts
 * each record by its keys, and the handlers update shared state: facts per rank in ranks_, the
 * blocked call of each (rank, thread) in pending_, the highest resolved sequence per thread, and
 * communicator member lists assembled from parts. Each handler sets changed_ when it moves
 * something. tick builds a JobState, reruns diagnose_hang only when something changed, and then
 * emits, repeats nothing or withdraws, going by how long the candidate has stood unchanged; take
 * hands the emitted records over. Every container is capped by the bounds below.
 */
#include "hang_tracker.h"

#include <algorithm>
#include <tuple>

using hang::MAX_RANK;
using hang::parse_integer;
using hang::parse_rank;
using hang::parse_seconds;
using hang::sequence_of;
using hang::thread_of;
using hang::value_of;

namespace {

// Bounds on what a record may make us hold: the reference server parses whatever arrives.
constexpr std::size_t MAX_PENDING = 1 << 17;       // blocked calls of one job
constexpr std::size_t MAX_THREADS = 1024;          // known threads of one rank
constexpr std::size_t MAX_TRACKED = 1 << 17;       // ranks, known threads and resolutions of one job
// Caps both the complete communicators in comms_ and the (comm, sender) entries in comm_parts_
// that are still gathering parts.
constexpr std::size_t MAX_COMMS = 1 << 16;
constexpr std::size_t MAX_COMM_MEMBERS = 1 << 24;  // all communicators of one job together

}  // namespace

HangTracker::HangTracker(HangTrackerOptions options) : options_(std::move(options)) {}

// The keys decide the kind, in this order: `operation` makes a trace, `verdict` is dropped,
// `resolved` equal to "1" makes a resolution even when `call` is present too, and `call` alone
// makes a report; a record with none of these is ignored.
void HangTracker::feed(const nlohmann::ordered_json& record, Clock::time_point now) {
  if (!record.is_object()) return;
  // The stack is for the user's eyes; the graph needs none of it.
  HangRecord r = decode_record(record, false);
  if (r.count("operation")) feed_trace(r, now);
  else if (r.count("verdict")) return;
  else if (value_of(r, "resolved") == "1") feed_resolution(r);
  else if (r.count("call")) feed_report(r);
}

// A rank already tracked is always returned, even past the bound; only a new rank is refused once
// MAX_TRACKED ranks are held, as is text parse_rank rejects.
HangTracker::Seen* HangTracker::seen(std::string_view rank_text) {
  auto rank = parse_rank(rank_text);
  if (!rank) return nullptr;
  auto it = ranks_.find(*rank);
  if (it != ranks_.end()) return &it->second;
  if (ranks_.size() >= MAX_TRACKED) return nullptr;
  return &ranks_[*rank];
}

// Counts the thread and marks a change only on its first sighting within both bounds; a repeat
// leaves everything as it was.
void HangTracker::know_thread(Seen& s, const std::string& thread) {
  if (s.threads.size() < MAX_THREADS && known_threads_ < MAX_TRACKED && s.threads.insert(thread).second) {
    ++known_threads_;
    changed_ = true;
  }
}

void HangTracker::feed_trace(const HangRecord& r, Clock::time_point now) {
  auto rank = parse_rank(value_of(r, "rank"));
  if (!rank) return;
  std::string_view op = value_of(r, "operation");
  if (op == "activity") {
    // A heartbeat changes the diagnosis only when what it says changes; its silence is seen
    // by comparing the job's state at each tick.
    Seen* entry = seen(value_of(r, "rank"));
    if (!entry) return;
    Seen& s = *entry;
    // The third member goes from false to true, so a rank's first heartbeat always counts as a
    // change; a later one that repeats the same inmpi and world returns below without setting
    // changed_.
    auto before = std::tuple(s.inmpi, world_, s.activity_at.has_value());
    s.activity_at = now;
    if (auto inmpi = parse_integer(value_of(r, "inmpi")); inmpi && *inmpi >= 0 && *inmpi <= 1 << 16)
      s.inmpi = static_cast<int>(*inmpi);
    // The period is outside the comparison: it only moves the silence bound that job_at applies,
    // and tick catches that by comparing job states. Example: 500 is kept as 60 seconds, 0.01 as
    // 0.1.
    if (auto period = parse_seconds(value_of(r, "period"))) s.period = std::clamp(*period, 0.1, 60.0);
    if (auto world = parse_integer(value_of(r, "world")); world && *world > 0 && *world <= MAX_RANK)
      world_ = static_cast<int>(*world);
    if (before == std::tuple(s.inmpi, world_, true)) return;
  } else if (op == "finalized") {
    Seen* s = seen(value_of(r, "rank"));
    if (!s) return;
    if (!s->finalized_at) s->finalized_at = now;
    // Nothing of it is blocked any more, whatever is still on its way.
    for (auto it = pending_.lower_bound({*rank, std::string()}); it != pending_.end() && it->first.first == *rank;)
      it = forget_pending(it);
  } else if (op == "state") {
    Seen* s = seen(value_of(r, "rank"));
    if (!s) return;
    s->paused = value_of(r, "state") == "paused";
  } else if (op == "comm_create" || op == "comm_members") {
    std::string comm(value_of(r, "comm"));
    // A communicator already complete in comms_ is fixed: later create or member records for it
    // are ignored.
    if (comm.empty() || comm.size() > 256 || comms_.count(comm) || comms_.size() >= MAX_COMMS) return;
    auto list = parse_rank_list(value_of(r, "members"));
    auto part = parse_integer(value_of(r, "part"));
    // Without a `part` key the list counts as part 0; a `part` that is present must parse and lie
    // in [0, 4096).
    if (!list || (r.count("part") && (!part || *part < 0 || *part >= 4096))) return;
    if (comm_members_ + list->size() > MAX_COMM_MEMBERS) return;
    comm_members_ += list->size();
    // Once MAX_COMMS entries are gathering, only an existing (comm, sender) entry may still add
    // parts.
    if (comm_parts_.size() >= MAX_COMMS && !comm_parts_.count({comm, *rank})) return;
    CommParts& parts = comm_parts_[{comm, *rank}];
    long k = part.value_or(0);
    parts.parts[k] = std::move(*list);
    if (value_of(r, "last") != "0") parts.last = k;
    // Complete once the sender holds last + 1 parts. Example: part 0 holds [0,1] and part 1,
    // marked last, holds [1,2]; that is 2 parts for last 1, so they merge to [0,1,2].
    if (parts.last && parts.parts.size() == static_cast<std::size_t>(*parts.last + 1)) {
      std::vector<int> all;
      for (auto& [_, p] : parts.parts) all.insert(all.end(), p.begin(), p.end());
      std::sort(all.begin(), all.end());
      all.erase(std::unique(all.begin(), all.end()), all.end());
      comms_[comm] = std::move(all);
      // Every member sends the same communicator: the others' parts are no longer needed.
      for (auto it = comm_parts_.lower_bound({comm, 0}); it != comm_parts_.end() && it->first.first == comm;)
        it = comm_parts_.erase(it);
    }
  } else {
    return;
  }
  changed_ = true;
}

// Every erase from pending_ goes through here, so kept_bytes_ stays the sum over the reports still
// held.
HangTracker::PendingMap::iterator HangTracker::forget_pending(PendingMap::iterator it) {
  kept_bytes_ -= it->second.bytes;
  return pending_.erase(it);
}

// Counts the length of each key plus its value. Example: with a cap of 16384, a 20000-byte stack
// and 300 other bytes total 20300; dropping the stack leaves 300, so the result is cut with bytes
// 300. If the four naming entries alone exceed the cap, the result is none.
HangTracker::Kept HangTracker::bound_report(HangRecord& r, std::size_t& bytes) const {
  auto size_of = [](const auto& entry) { return entry.first.size() + entry.second.size(); };
  bytes = 0;
  for (auto& entry : r) bytes += size_of(entry);
  if (bytes <= options_.max_report_bytes) return Kept::whole;
  // The largest values go first; what names the call stays, or nothing is kept.
  std::vector<HangRecord::iterator> by_size;
  for (auto it = r.begin(); it != r.end(); ++it)
    if (it->first != "rank" && it->first != "thread" && it->first != "id" && it->first != "call") by_size.push_back(it);
  std::sort(by_size.begin(), by_size.end(), [&](auto a, auto b) { return size_of(*a) > size_of(*b); });
  for (auto it : by_size) {
    if (bytes <= options_.max_report_bytes) break;
    bytes -= size_of(*it);
    r.erase(it);
  }
  return bytes <= options_.max_report_bytes ? Kept::cut : Kept::none;
}

void HangTracker::feed_report(const HangRecord& r) {
  Seen* s = seen(value_of(r, "rank"));
  // A finalized rank's reports are dropped, since its blocked calls were all forgotten when it
  // finalized.
  if (!s || s->finalized_at) return;
  // seen returned an entry, so the rank text parses and the dereference holds.
  std::pair<int, std::string> key{*parse_rank(value_of(r, "rank")), thread_of(r)};
  auto seq = sequence_of(r);
  if (seq) {
    auto done = resolved_upto_.find(key);
    if (done != resolved_upto_.end() && *seq <= done->second) return;  // its resolution came first
  }
  auto it = pending_.find(key);
  if (it != pending_.end() && seq && it->second.seq && *seq < *it->second.seq) return;  // older call
  // A new (rank, thread) is refused once MAX_PENDING calls are held; a key already present may
  // still be replaced.
  if (it == pending_.end() && pending_.size() >= MAX_PENDING) return;
  know_thread(*s, key.second);
  // A newer call of the thread: the one it had reported has returned, whatever becomes of this one.
  if (it != pending_.end()) {
    forget_pending(it);
    changed_ = true;
  }
  HangRecord kept = r;
  std::size_t bytes = 0;
  Kept what = bound_report(kept, bytes);
  // Even a report within its own cap is not kept when it would push the total past max_kept_bytes.
  if (what != Kept::none && kept_bytes_ + bytes > options_.max_kept_bytes) what = Kept::none;
  if (what != Kept::whole && options_.dropped) options_.dropped(value_of(r, "rank"));
  if (what == Kept::none) return;
  kept_bytes_ += bytes;
  pending_[key] = {std::move(kept), seq, bytes};
  changed_ = true;
}

void HangTracker::feed_resolution(const HangRecord& r) {
  Seen* s = seen(value_of(r, "rank"));
  if (!s) return;
  std::pair<int, std::string> key{*parse_rank(value_of(r, "rank")), thread_of(r)};
  auto seq = sequence_of(r);
  auto it = pending_.find(key);
  if (it != pending_.end()) {
    auto theirs = value_of(it->second.record, "thread"), ours = value_of(r, "thread");
    if (!theirs.empty() && !ours.empty() && theirs != ours) return;  // another process's thread
    // With sequences on both sides, a resolution covers every call of the thread up to its number,
    // so a pending seq 4 goes on a resolution with seq 6; otherwise only an equal `id` counts.
    bool same = seq && it->second.seq ? *it->second.seq <= *seq
                                      : value_of(it->second.record, "id") == value_of(r, "id");
    if (same) {
      forget_pending(it);
      changed_ = true;
    }
  }
  // Lets feed_report drop a report that arrives after its resolution; new keys stop at
  // MAX_TRACKED.
  if (seq && (resolved_upto_.size() < MAX_TRACKED || resolved_upto_.count(key))) {
    auto& upto = resolved_upto_[key];
    upto = std::max(upto, *seq);
  }
  know_thread(*s, key.second);
}

// A rank finalized at least `settle` ago counts as finished; a rank that never sent a heartbeat
// counts as active.
JobState HangTracker::job_at(Clock::time_point now) const {
  JobState job;
  job.world = world_;
  for (auto& [rank, seen] : ranks_) {
    RankState& s = job.ranks[rank];
    s.inmpi = seen.inmpi;
    s.paused = seen.paused;
    s.threads = seen.threads;
    s.finished = seen.finalized_at && now - *seen.finalized_at >= options_.settle;
    // Example: with gone_after 3 s and a period of 2 s, a rank counts as gone after 6 s without a
    // heartbeat.
    auto silence = std::max(options_.gone_after, std::chrono::duration<double>(3 * seen.period));
    s.active = !seen.activity_at || now - *seen.activity_at <= silence;
  }
  job.comms = comms_;
  return job;
}

// The longest `interval` given in any blocked call's report, clamped to [0.1, 3600] seconds, or
// default_hold when no report gives one.
std::chrono::duration<double> HangTracker::hold() const {
  std::optional<double> longest;
  for (auto& [_, p] : pending_)
    if (auto interval = parse_seconds(value_of(p.record, "interval")))
      longest = std::max(longest.value_or(0), *interval);
  if (!longest) return options_.default_hold;
  return std::chrono::duration<double>(std::clamp(*longest, 0.1, 3600.0));
}

void HangTracker::emit(nlohmann::ordered_json record) {
  record["scope"] = options_.scope;
  out_.push_back(std::move(record));
}

void HangTracker::tick(Clock::time_point now) {
  JobState job = job_at(now);
  if (changed_ || job != last_job_) {
    std::vector<HangRecord> blocked;
    blocked.reserve(pending_.size());
    for (auto& [_, p] : pending_) blocked.push_back(p.record);
    candidate_ = diagnose_hang(blocked, job);
    last_job_ = std::move(job);
    changed_ = false;
  }
  // candidate_since_ moves only when the candidate's text changes, so it measures how long the
  // same verdict has stood.
  std::string text = candidate_ ? candidate_->to_record().dump() : std::string();
  if (text != candidate_text_) {
    candidate_text_ = std::move(text);
    candidate_since_ = now;
  }
  // A local master speaks only for a job that lies wholly on its node.
  if (options_.node_ranks && (!world_ || *world_ != *options_.node_ranks)) return;

  // A withdrawal repeats the emitted verdict and ranks with `resolved` "1" and forgets them, so a
  // later verdict is emitted anew.
  auto withdraw = [&](const char* why) {
    nlohmann::ordered_json w = nlohmann::ordered_json::object();
    w["verdict"] = (*emitted_)["verdict"];
    w["ranks"] = (*emitted_)["ranks"];
    w["resolved"] = "1";
    w["detail"] = why;
    emit(std::move(w));
    emitted_.reset();
  };
  if (!candidate_) {
    if (emitted_) withdraw("the hang has ended: the blocked calls have returned");
    return;
  }
  // Proven verdicts are due at once; others only after standing unchanged for hold().
  bool due = candidate_->proven() || now - candidate_since_ >= hold();
  if (due) {
    nlohmann::ordered_json record = candidate_->to_record();
    nlohmann::ordered_json sent = record;
    sent["scope"] = options_.scope;
    // The comparison includes scope, so it matches what emit produces and an identical verdict is
    // never sent twice.
    if (!emitted_ || *emitted_ != sent) {
      emitted_ = sent;
      emitted_proven_ = candidate_->proven();
      emit(std::move(record));
    }
  } else if (emitted_ && emitted_proven_) {
    // What was proven no longer is (a call it rested on has returned): don't let it stand.
    withdraw("the reports no longer show this hang");
  }
}

std::vector<nlohmann::ordered_json> HangTracker::take() {
  std::vector<nlohmann::ordered_json> out;
  out.swap(out_);
  return out;
}
