/*
 * Keeps, per task name, a short history of jobs built from what the porting server receives, and
 * renders it as JSON views. take_line and take parse a payload and pass it on by destination: rank
 * statuses, trace records (activity, finalize, state, communicators, loss), deadlock reports and,
 * when the server does not diagnose, posted verdicts. Records find their job by rank and process
 * id; a new process for a rank the newest job already knows opens a new job and ends the old one.
 * When diagnosing, each newest job's HangTracker is fed and ticked, and its verdicts are queued
 * for take_due. One mutex guards everything; version_ grows with every parsed payload and every
 * verdict or end, so a viewer can tell when its view is stale.
 */
#include "job_view.h"

#include "hang_tracker.h"
#include "record_values.h"
#include "json_scan.h"
#include "trace_codec.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

namespace {
using Json = JobBook::Json;
using hang::MAX_RANK;
using hang::parse_rank;

// Bounds: what a hostile or runaway poster can make the server hold.
constexpr std::size_t MAX_TASKS = 64, MAX_TASK_NAME = 256, MAX_JOBS = 16, MAX_RANKS = 1 << 16;
constexpr std::size_t MAX_SAMPLES = 64, MAX_MIX = 64, MAX_COMMS = 4096, MAX_BLOCKED = 1 << 16;
constexpr std::size_t MAX_UNRANKED = 64, MAX_VERDICTS = 32, MAX_PLACES = 1 << 20, MAX_UNPLACED = 4096;
// MAX_TEXT caps each kept string through cut; MAX_FRAMES caps the stack depth kept per blocked
// report.
constexpr std::size_t MAX_TEXT = 4096, MAX_FRAMES = 32, MAX_LOSS = 4096;
constexpr double WINDOW = 60;       // the plots' last minute
constexpr double MIX_BUCKET = 10;   // the call mix is summed in buckets of this many seconds
// With a 1 s period, a job counts as fallen silent after 1.5 s without activity (half of this, or
// 1.5 periods), while the view marks a rank silent only after 3 s (this, or 3 periods).
constexpr double SILENCE = 3;       // at least this long, and three periods, without activity

std::string cut(std::string text) {
  if (text.size() > MAX_TEXT) text.resize(MAX_TEXT);
  return text;
}

// The whole text must be a number: "12x", " 12" and "" all give nothing.
std::optional<long> integer(std::string_view text) {
  long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::optional<double> number(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars accepts "inf" and "nan", hence the finiteness check.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string value(const HangRecord& r, std::string_view key) {
  auto it = r.find(key);
  // A missing key and an empty value both come back as "".
  return it == r.end() ? std::string() : it->second;
}

// The debugger's way to the rank: its host as the local master's connection showed it.
std::optional<std::string> debugger_command(const std::string& host, const Json& port) {
  // The port must be a JSON integer from 1 to 65535, and the host non-empty; otherwise no command
  // is offered.
  if (host.empty() || !port.is_number_integer()) return std::nullopt;
  long p = port.get<long>();
  if (p <= 0 || p > 65535) return std::nullopt;
  // An address with a colon is bracketed: host "::1" and port 1234 give "lldb -o 'gdb-remote
  // [::1]:1234'".
  std::string where = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return "lldb -o 'gdb-remote " + where + ":" + std::to_string(p) + "'";
}

// "function (/path/file.c:12)" as "function (file.c:12)", "/lib/x.so+0x10" as "x.so+0x10".
std::string short_frame(const std::string& frame) {
  auto open = frame.rfind(" (");
  if (open != std::string::npos && frame.ends_with(")")) {
    // The substring drops the " (" and the closing ")": "f (/a/b.c:12)" gives "/a/b.c:12", then
    // "b.c:12".
    std::string place = frame.substr(open + 2, frame.size() - open - 3);
    auto slash = place.rfind('/');
    if (slash != std::string::npos) place = place.substr(slash + 1);
    return frame.substr(0, open) + " (" + place + ")";
  }
  auto plus = frame.rfind("+0x");
  // When "+0x" is absent, plus is npos and this searches the whole text, but the test below then
  // keeps the frame as it is.
  auto slash = frame.rfind('/', plus);
  if (plus != std::string::npos && slash != std::string::npos) return frame.substr(slash + 1);
  return frame;
}

std::string host_of(const std::string& peer) {
  auto colon = peer.rfind(':');
  return colon == std::string::npos ? peer : peer.substr(0, colon);
}

// A verdict's text members (every member of one is text).
Json verdict_fields(const Json& v) {
  // Members that aren't strings are dropped.
  Json out = Json::object();
  for (auto& [k, x] : v.items())
    if (x.is_string()) out[k] = x;
  return out;
}

// Drops where a verdict came from and what it was stamped with, so the server's and a node's
// verdicts compare on their content alone.
Json essence(const Json& v) {
  Json out = Json::object();
  for (auto& [k, x] : v.items())
    if (k != "scope" && k != "task" && k != "job") out[k] = x;
  return out;
}
}  // namespace

struct JobBook::Job {
  // One activity record: when it came, the period it covers, the calls counted in it and its inmpi
  // count.
  struct Sample {
    double time, period;
    std::uint64_t calls;
    int inmpi;
  };
  struct Rank {
    std::optional<Json> status;  // the entry as posted
    std::string peer;            // the connection that posted it
    std::optional<long> agent_pid, work_pid;
    std::string state;
    // finalized is the time of the first finalized record; last_activity that of the latest
    // activity record.
    std::optional<double> finalized, last_activity;
    // Stays 1 until an activity record brings a period, clamped there to 0.1 to 60 s.
    double period = 1;
    std::uint64_t dropped = 0;
    std::deque<Sample> samples;
    // Ten-second bucket index, each with call name mapped to summed (calls, bytes); at most the
    // last six buckets are kept.
    std::deque<std::pair<long, std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>>> mix;
  };
  // Members gather over comm_create and comm_members records; comm_free only marks the entry,
  // which stays.
  struct Comm {
    std::set<int> members;
    std::string call, parent;
    bool freed = false;
  };
  // seq is the number after the last dot of the report's id, when there is one.
  struct Report {
    HangRecord record;
    std::optional<long> seq;
  };

  long id = 0;
  double started = 0, updated = 0;
  std::optional<double> ended;  // a newer job of the task has begun, or every rank fell silent
  std::string end_reason;
  std::optional<int> world;
  std::map<int, Rank> ranks;
  std::vector<Json> unranked;
  std::map<std::string, Comm> comms;
  // Keyed by (rank, cause): summed (traces, calls).
  std::map<std::pair<int, std::string>, std::pair<std::uint64_t, std::uint64_t>> loss;
  // Keyed by (rank, thread): the newest report of a call not yet resolved.
  std::map<std::pair<int, std::string>, Report> blocked;
  // Highest resolved seq per thread, so a report that arrives after its resolution doesn't come
  // back.
  std::map<std::pair<int, std::string>, long> resolved_upto;
  // verdicts come from this job's tracker, or from posted verdicts when not diagnosing;
  // node_verdicts from local masters. Each keeps 32 at most, dropping the oldest.
  std::deque<std::pair<double, Json>> verdicts, node_verdicts;
  std::map<std::string, int> masters;  // connection -> the rank whose own status came on it
  // Present only when diagnosing; dropped once a newer job of the task opens.
  std::optional<HangTracker> tracker;

  // Creates the rank's entry on first use; gives nullptr once MAX_RANKS ranks are held, and
  // callers then skip the record.
  Rank* rank(int r) {
    auto it = ranks.find(r);
    if (it != ranks.end()) return &it->second;
    if (ranks.size() >= MAX_RANKS) return nullptr;
    return &ranks[r];
  }
};

struct JobBook::Task {
  std::string name;
  long order = 0;  // the order tasks were first heard of
  double updated = 0;
  // Never goes back, even as old jobs are evicted, so a job id is never reused within a task.
  long next_id = 1;
  std::deque<Job> jobs;
  std::map<int, long> job_of_rank;  // where the rank's last record with a pid went
};

// diagnose decides both whether jobs get a tracker and whether posted verdicts are refused.
JobBook::JobBook(bool diagnose) : diagnose_(diagnose) {}
JobBook::~JobBook() = default;

std::uint64_t JobBook::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

// Hands over and clears, under the lock, the verdicts made since the last call, each numbered by
// made_.
std::vector<JobBook::Due> JobBook::take_due() {
  std::lock_guard lock(mutex_);
  std::vector<Due> out;
  out.swap(due_);
  return out;
}

// The evicted front job's id may still sit in job_of_process_, job_of_thread_ or job_of_rank; find
// then answers nullptr for it.
JobBook::Job& JobBook::open_job(Task& t, double time) {
  if (!t.jobs.empty()) {
    // The task's earlier job is over: its verdict stays as history, its diagnosis ends.
    Job& before = t.jobs.back();
    if (!before.ended) {
      before.ended = time;
      before.end_reason = "a newer job of the task began";
    }
    before.tracker.reset();
  }
  // std::deque keeps references to its other elements through pop_front and emplace_back, so Job
  // pointers held elsewhere stay valid unless they pointed at the evicted job.
  if (t.jobs.size() >= MAX_JOBS) t.jobs.pop_front();
  Job& j = t.jobs.emplace_back();
  j.id = t.next_id++;
  j.started = j.updated = time;
  if (diagnose_) j.tracker.emplace(HangTrackerOptions{.scope = "job", .node_ranks = std::nullopt});
  return j;
}

// Linear over at most 16 jobs; nullptr for an unknown task or a job already evicted.
JobBook::Job* JobBook::find(const JobRef& ref) {
  auto it = tasks_.find(ref.first);
  if (it == tasks_.end()) return nullptr;
  for (auto& j : it->second->jobs)
    if (j.id == ref.second) return &j;
  return nullptr;
}

// The task of that name, made on its first record while the book has room; its time updated.
JobBook::Task* JobBook::task_for(const std::string& task, double time) {
  auto it = tasks_.find(task);
  if (it == tasks_.end()) {
    // A new name longer than 256 characters, or past 64 tasks, gets nullptr and its record is
    // dropped; known tasks are always found.
    if (task.size() > MAX_TASK_NAME || tasks_.size() >= MAX_TASKS) return nullptr;
    it = tasks_.emplace(task, std::make_unique<Task>()).first;
    it->second->name = task;
    it->second->order = next_task_order_++;
  }
  it->second->updated = time;
  return it->second.get();
}

// The job of a rank's process: the job that already knows it, or the task's newest unless that
// one has another process for this rank, which means a new job of the task has begun.
JobBook::Job* JobBook::place(const std::string& task, int rank, long pid, bool work, double time) {
  Task* found = task_for(task, time);
  if (!found) return nullptr;
  Task& t = *found;
  Job* job = nullptr;
  for (auto j = t.jobs.rbegin(); j != t.jobs.rend() && !job; ++j) {
    auto r = j->ranks.find(rank);
    if (r != j->ranks.end() && (work ? r->second.work_pid : r->second.agent_pid) == pid) job = &*j;
  }
  if (!job) {
    if (!t.jobs.empty()) {
      auto r = t.jobs.back().ranks.find(rank);
      // Agent and workload pids are tracked apart: only a pid of the same kind already set in the
      // newest job opens a new one.
      bool other = r != t.jobs.back().ranks.end() && (work ? r->second.work_pid : r->second.agent_pid).has_value();
      job = other ? &open_job(t, time) : &t.jobs.back();
    } else {
      job = &open_job(t, time);
    }
  }
  // The job is returned even when rank() refuses the rank.
  if (Job::Rank* r = job->rank(rank)) (work ? r->work_pid : r->agent_pid) = pid;
  t.job_of_rank[rank] = job->id;
  // Only workload pids are indexed, for placing deadlock reports; past MAX_PLACES new processes
  // are not indexed.
  if (work && job_of_process_.size() < MAX_PLACES) job_of_process_[{rank, pid}] = {task, job->id};
  job->updated = time;
  return job;
}

// A record without a process id belongs with the rank's latest process.
JobBook::Job* JobBook::current(const std::string& task, int rank, double time) {
  Task* found = task_for(task, time);
  if (!found) return nullptr;
  Task& t = *found;
  // A rank whose last job was evicted, or one never seen, falls to the task's newest job, opened
  // when the task has none.
  if (auto r = t.job_of_rank.find(rank); r != t.job_of_rank.end())
    if (Job* j = find({task, r->second})) return j;
  if (t.jobs.empty()) open_job(t, time);
  return &t.jobs.back();
}

void JobBook::take_line(const std::string& line) {
  Json j = Json::parse(line, nullptr, false);
  if (!j.is_object() || !j["payload"].is_string() || !j["destination"].is_string()) return;
  // Without a time the record counts as made at 0.
  double time = j["time"].is_number() ? j["time"].get<double>() : 0;
  std::string peer = j["peer"].is_string() ? j["peer"].get<std::string>() : "";
  take(time, j["destination"].get<std::string>(), j["payload"].get<std::string>(), peer);
}

void JobBook::take(double time, const std::string& destination, const std::string& payload, const std::string& peer) {
  // What arrives nests three levels at most; a deeper text is refused before it is parsed.
  if (json_nests_deeper_than(payload, 8)) return;
  Json j = Json::parse(payload, nullptr, false);
  if (j.is_discarded()) return;
  std::lock_guard lock(mutex_);
  ++version_;
  // Verdicts posted while the server diagnoses itself are ignored; payloads of the wrong JSON type
  // for their destination only bump the version.
  if (destination == "rank_info" && j.is_object()) take_status(time, j, peer);
  else if (destination == "group_info" && j.is_object()) take_traces(time, j);
  else if (destination == "deadlock" && j.is_array()) take_deadlocks(time, j);
  else if (destination == "verdict" && j.is_object() && !diagnose_) take_verdict(time, j);
}

void JobBook::take_status(double time, const Json& payload, const std::string& peer) {
  auto task = payload.find("task_name");
  if (task == payload.end() || !task->is_string()) return;
  auto list = payload.find("rank_info_list");
  if (list == payload.end() || !list->is_array()) return;
  const std::string& name = task->get_ref<const std::string&>();
  for (auto& e : *list) {
    if (!e.is_object()) continue;
    Json entry = Json::object();
    for (const char* k : {"port", "rank", "pid", "status", "msg"})
      if (auto v = e.find(k); v != e.end()) entry[k] = v->is_string() ? Json(cut(v->get<std::string>())) : *v;
    auto rank = e.find("rank");
    auto pid = e.find("pid");
    // An entry without a valid rank goes to the task's newest job as unranked, up to 64, or to a
    // new job when the task is new.
    if (rank == e.end() || !rank->is_number_integer() || rank->get<long>() < 0 || rank->get<long>() >= MAX_RANK) {
      Job* job = nullptr;
      if (auto it = tasks_.find(name); it != tasks_.end() && !it->second->jobs.empty()) job = &it->second->jobs.back();
      else if (!tasks_.count(name)) job = current(name, 0, time);
      if (job && job->unranked.size() < MAX_UNRANKED) job->unranked.push_back(std::move(entry));
      continue;
    }
    int r = static_cast<int>(rank->get<long>());
    // With a pid the entry is placed by the agent's process; without, it joins the rank's latest
    // job.
    Job* job = pid != e.end() && pid->is_number_integer() ? place(name, r, pid->get<long>(), false, time)
                                                          : current(name, r, time);
    if (!job) continue;
    // A local master posts its own status alone, before any it forwards on that connection.
    if (!peer.empty() && list->size() == 1 && !job->masters.count(peer) && job->masters.size() < MAX_RANKS)
      job->masters[peer] = r;
    if (Job::Rank* s = job->rank(r)) {
      s->status = std::move(entry);
      s->peer = peer;
    }
  }
}

void JobBook::take_traces(double time, const Json& payload) {
  auto task = payload.find("task_name");
  if (task == payload.end() || !task->is_string()) return;
  const std::string name = task->get<std::string>();
  auto list = payload.find("group_info_list");
  if (list == payload.end() || !list->is_array()) {
    // A payload without a list still makes the task known, with a job, while there is room.
    if (!tasks_.count(name) && name.size() <= MAX_TASK_NAME && tasks_.size() < MAX_TASKS) current(name, 0, time);
    return;
  }
  bool placed = false;
  for (auto& raw : *list) {
    if (!raw.is_object()) continue;
    HangRecord r = decode_record(raw);
    auto rank = parse_rank(value(r, "rank"));
    if (!rank) continue;
    std::string op = value(r, "operation");
    auto pid = integer(value(r, "pid"));
    Job* job = nullptr;
    // The workload's pid: a new one is a new job, whichever of its records comes first.
    if ((op == "activity" || op == "finalized" || op == "state") && pid) {
      std::size_t before = job_of_process_.size();
      job = place(name, *rank, *pid, true, time);
      // A newly indexed process may be what waiting deadlock reports need; see below.
      placed |= job_of_process_.size() != before;
    } else {
      job = current(name, *rank, time);
    }
    if (!job) continue;
    job->updated = time;
    // A record for a job that fell silent reopens it, but only while it still has a tracker.
    wake(*job);
    if (job->tracker) job->tracker->feed(raw, HangTracker::Clock::time_point(
                                                   std::chrono::duration_cast<HangTracker::Clock::duration>(
                                                       std::chrono::duration<double>(time))));
    // The tracker has already been fed when rank() refuses the rank.
    Job::Rank* s = job->rank(*rank);
    if (!s) continue;
    if (op == "activity") {
      // A missing period gives 1; 0.01 becomes 0.1 and 120 becomes 60.
      double period = std::clamp(number(value(r, "period")).value_or(1), 0.1, 60.0);
      auto calls = integer(value(r, "calls")).value_or(0);
      auto inmpi = integer(value(r, "inmpi")).value_or(0);
      s->period = period;
      s->last_activity = time;
      s->dropped += static_cast<std::uint64_t>(std::max(0L, integer(value(r, "dropped")).value_or(0)));
      // Only a size from 1 to MAX_RANK is taken, and the latest one wins.
      if (auto w = integer(value(r, "world")); w && *w > 0 && *w <= MAX_RANK) job->world = static_cast<int>(*w);
      s->samples.push_back({time, period, static_cast<std::uint64_t>(std::max(0L, calls)),
                            static_cast<int>(std::clamp(inmpi, 0L, 1L << 16))});
      // Trimmed both to 64 samples and to the minute before this record's time.
      while (s->samples.size() > MAX_SAMPLES || (!s->samples.empty() && s->samples.front().time < time - WINDOW))
        s->samples.pop_front();
      // A time of 125 s gives bucket 12; buckets 6 and older are dropped, keeping 7 to 12.
      long bucket = static_cast<long>(std::floor(time / MIX_BUCKET));
      if (s->mix.empty() || s->mix.back().first != bucket) s->mix.emplace_back(bucket, decltype(s->mix)::value_type::second_type{});
      while (!s->mix.empty() && s->mix.front().first <= bucket - static_cast<long>(WINDOW / MIX_BUCKET)) s->mix.pop_front();
      auto& mix = s->mix.back().second;
      // The view points into the record itself, not at the copy value() returns, so it stays valid
      // through the loop. Its form is "name=calls/bytes,...".
      std::string_view detail = value(r, "detail").empty() ? std::string_view() : r.find("detail")->second;
      while (!detail.empty()) {
        auto comma = detail.find(',');
        std::string_view item = detail.substr(0, comma);
        detail = comma == std::string_view::npos ? std::string_view() : detail.substr(comma + 1);
        auto eq = item.find('='), slash = item.find('/');
        // "send=5/400,recv=3/0" adds (5, 400) and (3, 0). Items lacking '=' or '/', or with '/'
        // before '=', are skipped; an unreadable byte count counts as 0.
        if (eq == std::string_view::npos || slash == std::string_view::npos || slash < eq) continue;
        auto c = integer(item.substr(eq + 1, slash - eq - 1)), b = integer(item.substr(slash + 1));
        std::string call(item.substr(0, std::min<std::size_t>(eq, 64)));
        // Names are cut to 64 characters; a call whose count is unreadable, or a new name past 64
        // in the bucket, is skipped.
        if (!c || (!mix.count(call) && mix.size() >= MAX_MIX)) continue;
        mix[call].first += static_cast<std::uint64_t>(std::max(0L, *c));
        mix[call].second += static_cast<std::uint64_t>(std::max(0L, b.value_or(0)));
      }
    } else if (op == "finalized") {
      // The first finalized time stays; the rank's blocked calls are cleared, and feed_deadlock
      // refuses new ones.
      if (!s->finalized) s->finalized = time;
      // (rank, "") sorts before every other key of that rank, so this starts at its first entry.
      for (auto it = job->blocked.lower_bound({*rank, std::string()}); it != job->blocked.end() && it->first.first == *rank;)
        it = job->blocked.erase(it);
    } else if (op == "state") {
      s->state = cut(value(r, "state"));
    } else if (op == "comm_create" || op == "comm_members") {
      std::string id = cut(value(r, "comm"));
      auto members = parse_rank_list(value(r, "members"));
      if (id.empty() || !members || (!job->comms.count(id) && job->comms.size() >= MAX_COMMS)) continue;
      auto& c = job->comms[id];
      // The whole list is skipped when the sizes together, duplicates included, would pass
      // MAX_RANKS.
      if (c.members.size() + members->size() <= MAX_RANKS) c.members.insert(members->begin(), members->end());
      // Only comm_create sets the call and the parent; comm_members just adds members.
      if (op == "comm_create") {
        c.call = cut(value(r, "call"));
        c.parent = cut(value(r, "parent"));
      }
    } else if (op == "comm_free") {
      if (auto c = job->comms.find(value(r, "comm")); c != job->comms.end()) c->second.freed = true;
    } else if (op == "loss") {
      std::pair<int, std::string> key{*rank, cut(value(r, "cause"))};
      if (!job->loss.count(key) && job->loss.size() >= MAX_LOSS) continue;
      auto& l = job->loss[key];
      l.first += static_cast<std::uint64_t>(std::max(0L, integer(value(r, "traces")).value_or(0)));
      l.second += static_cast<std::uint64_t>(std::max(0L, integer(value(r, "calls")).value_or(0)));
    }
  }
  // Waiting reports are replayed once a new process is known; those still not placeable go back
  // into unplaced_.
  if (placed && !unplaced_.empty()) {
    std::deque<Json> waiting;
    waiting.swap(unplaced_);
    for (auto& r : waiting) feed_deadlock(time, r);
  }
  // After each batch every task's newest diagnosing job is flushed at this time.
  for (auto& [_, t] : tasks_)
    if (!t->jobs.empty() && t->jobs.back().tracker) flush(t->jobs.back(), time);
}

void JobBook::take_deadlocks(double time, const Json& payload) {
  // The local master sends them newest first.
  std::vector<const Json*> verdicts;
  // Read in reverse, so the reports are fed oldest first.
  for (auto it = payload.rbegin(); it != payload.rend(); ++it) {
    if (!it->is_object()) continue;
    if (it->contains("verdict")) verdicts.push_back(&*it);
    else feed_deadlock(time, *it);
  }
  // A local master's own verdict speaks of the job whose reports it sent last.
  for (auto* v : verdicts)
    if (last_deadlock_job_)
      if (Job* job = find(*last_deadlock_job_)) {
        if (job->node_verdicts.size() >= MAX_VERDICTS) job->node_verdicts.pop_front();
        job->node_verdicts.emplace_back(time, verdict_fields(*v));
      }
  for (auto& [_, t] : tasks_)
    if (!t->jobs.empty() && t->jobs.back().tracker) flush(t->jobs.back(), time);
}

// Deadlock texts carry no task name: a report is placed by its process, which the task's
// activity named, and a resolution by the thread of the report it resolves; while the server
// has heard of only one task, whatever it can't place belongs to that one.
void JobBook::feed_deadlock(double time, const Json& raw) {
  HangRecord r = decode_record(raw);
  auto rank = parse_rank(value(r, "rank"));
  if (!rank) return;
  // A resolution needs only its rank; a report also needs a call.
  bool resolution = value(r, "resolved") == "1";
  if (!resolution && !r.count("call")) return;
  std::string thread = cut(value(r, "thread"));
  Job* job = nullptr;
  std::optional<JobRef> ref;
  if (resolution) {
    // Only reports fill job_of_thread_, so a resolution is placed by the report it resolves.
    if (auto it = job_of_thread_.find({*rank, thread}); it != job_of_thread_.end()) ref = it->second;
  } else if (auto pid = integer(value(r, "pid"))) {
    if (auto it = job_of_process_.find({*rank, *pid}); it != job_of_process_.end()) ref = it->second;
    else if (tasks_.size() == 1) job = place(tasks_.begin()->first, *rank, *pid, true, time);
  }
  if (ref) job = find(*ref);
  if (!job && !ref && tasks_.size() == 1) job = current(tasks_.begin()->first, *rank, time);
  if (!job) {
    // Unplaced reports wait, 4096 at most with the oldest dropped; resolutions and reports whose
    // job was evicted are dropped.
    if (!resolution && !ref) {
      if (unplaced_.size() >= MAX_UNPLACED) unplaced_.pop_front();
      unplaced_.push_back(raw);
    }
    return;
  }
  JobRef here;
  // The job's reference is found by its address.
  for (auto& [name, t] : tasks_)
    for (auto& j : t->jobs)
      if (&j == job) here = {name, j.id};
  last_deadlock_job_ = here;
  wake(*job);
  if (!resolution && job_of_thread_.size() < MAX_PLACES) job_of_thread_[{*rank, thread}] = here;
  job->updated = time;
  if (job->tracker) job->tracker->feed(raw, HangTracker::Clock::time_point(
                                                std::chrono::duration_cast<HangTracker::Clock::duration>(
                                                    std::chrono::duration<double>(time))));

  // The calls still blocked, for the tree: the newest report of each thread, until resolved.
  std::optional<long> seq;
  std::string id = value(r, "id");
  // An id of "abc.17" gives 17; no dot, or an unreadable tail, gives no seq.
  if (auto dot = id.rfind('.'); dot != std::string::npos) seq = integer(std::string_view(id).substr(dot + 1));
  std::pair<int, std::string> key{*rank, thread};
  auto known = job->blocked.find(key);
  if (resolution) {
    // With kept seq 5, a resolution of 4 leaves the entry and one of 5 or 6 removes it; when
    // either seq is missing it is removed.
    if (known != job->blocked.end() && (!seq || !known->second.seq || *known->second.seq <= *seq))
      job->blocked.erase(known);
    if (seq) job->resolved_upto[key] = std::max(job->resolved_upto[key], *seq);
    return;
  }
  // With resolved_upto at 5, a report of seq 5 arriving late is dropped.
  if (auto done = job->resolved_upto.find(key); seq && done != job->resolved_upto.end() && *seq <= done->second) return;
  // An older report than the one kept is dropped; a report without seq replaces it.
  if (known != job->blocked.end() && seq && known->second.seq && *seq < *known->second.seq) return;
  if (Job::Rank* s = job->rank(*rank); s && s->finalized) return;
  if (known == job->blocked.end() && job->blocked.size() >= MAX_BLOCKED) return;
  HangRecord kept;
  for (auto& [k, v] : r) {
    // "frame" keys with no number after them, or a number of 32 or more, are dropped; other values
    // are cut to MAX_TEXT.
    if (k.starts_with("frame") && !integer(std::string_view(k).substr(5)).has_value()) continue;
    if (k.starts_with("frame") && *integer(std::string_view(k).substr(5)) >= static_cast<long>(MAX_FRAMES)) continue;
    kept[k] = cut(v);
  }
  job->blocked[key] = {std::move(kept), seq};
}

void JobBook::take_verdict(double time, const Json& verdict) {
  auto task = verdict.find("task");
  if (task == verdict.end() || !task->is_string()) return;
  auto t = tasks_.find(task->get<std::string>());
  if (t == tasks_.end() || t->second->jobs.empty()) return;
  Job* job = &t->second->jobs.back();
  // A job named by a number goes to that job, and its verdict is dropped once it was evicted; any
  // other value keeps the newest.
  if (auto id = verdict.find("job"); id != verdict.end() && id->is_string())
    if (auto n = integer(id->get<std::string>())) job = find({t->first, *n});
  if (job) note_verdict(*job, time, verdict_fields(verdict));
}

void JobBook::note_verdict(Job& job, double time, const Json& verdict) {
  // Holds 32 verdicts, dropping the oldest.
  if (job.verdicts.size() >= MAX_VERDICTS) job.verdicts.pop_front();
  job.verdicts.emplace_back(time, verdict);
}

// A killed job's ranks fall silent together, within about a period of each other. Its diagnosis
// ends before the first of them counts as gone (three periods), so that its verdict stays what
// it was while the job ran, not what the silence of its ranks would make of it. A rank stopped
// in the debugger sends nothing either, and keeps the job alive.
// Only late, not ended: its diagnosis goes on from where it stood.
void JobBook::wake(Job& job) {
  // A job that ended for a newer job has no tracker and stays ended.
  if (job.ended && job.tracker) {
    job.ended.reset();
    job.end_reason.clear();
  }
}

// Ranks without activity or already finalized don't count. Any other rank that is paused or was
// heard within max(1.5 s, 1.5 periods) keeps the job alive; with a 2 s period that is 3 s. True
// needs at least one counted rank.
bool JobBook::fell_silent(const Job& job, double time) {
  bool any = false;
  for (auto& [_, s] : job.ranks) {
    if (!s.last_activity || s.finalized) continue;
    if (s.state == "paused" || time - *s.last_activity <= std::max(SILENCE / 2, 1.5 * s.period)) return false;
    any = true;
  }
  return any;
}

void JobBook::flush(Job& job, double time) {
  if (job.ended) return;  // fell silent: its tracker waits, untouched, for a record of it
  if (fell_silent(job, time)) {
    job.ended = time;
    job.end_reason = "every rank stopped sending";
    // Its view changes, though no verdict is made.
    ++version_;
    return;
  }
  // Ticking only after the silence test keeps the silence itself from turning into a verdict.
  job.tracker->tick(HangTracker::Clock::time_point(
      std::chrono::duration_cast<HangTracker::Clock::duration>(std::chrono::duration<double>(time))));
  std::string task;
  // Flush is only given a newest job, so the task is found by address.
  for (auto& [name, t] : tasks_)
    if (!t->jobs.empty() && &t->jobs.back() == &job) task = name;
  for (auto& v : job.tracker->take()) {
    v["task"] = task;
    v["job"] = std::to_string(job.id);
    note_verdict(job, time, v);
    // made_ numbers the queued verdicts in the order they were made.
    due_.emplace_back(++made_, std::move(v));
    ++version_;
  }
}

// Called on a timer, so silence and verdicts come even when nothing arrives.
void JobBook::tick(double time) {
  std::lock_guard lock(mutex_);
  for (auto& [_, t] : tasks_)
    if (!t->jobs.empty() && t->jobs.back().tracker) flush(t->jobs.back(), time);
}

// ---- the view ----

namespace {
// members holds (rank, thread) pairs; every node gets at least one on creation, so begin() is
// valid when sorting.
struct TreeNode {
  std::string label, call;
  std::set<std::pair<int, std::string>> members;  // (rank, thread)
  std::map<std::string, TreeNode> children;
  std::vector<const HangRecord*> reports;  // at a leaf: the blocked calls
};

Json tree_json(const TreeNode& n, const std::map<int, std::string>& debuggers) {
  std::vector<int> ranks;
  for (auto& [r, _] : n.members) ranks.push_back(r);
  // Members are ordered by rank, so unique leaves each rank once; count still counts threads.
  ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
  Json out = Json::object();
  if (n.call.empty()) out["frame"] = n.label;
  else out["call"] = n.call;
  out["ranks"] = format_rank_list(ranks);
  out["count"] = n.members.size();
  if (ranks.size() == 1) {
    out["rank"] = ranks.front();
    if (auto d = debuggers.find(ranks.front()); d != debuggers.end()) out["debugger"] = d->second;
  }
  if (!n.reports.empty()) {
    Json calls = Json::array();
    for (auto* r : n.reports) {
      Json c = Json::object();
      for (const char* k : {"rank", "thread", "peer", "root", "tag", "comm", "wildcard", "requests", "waited"})
        if (auto it = r->find(k); it != r->end()) c[k] = it->second;
      calls.push_back(std::move(c));
    }
    out["blocked"] = std::move(calls);
  }
  std::vector<const TreeNode*> kids;
  for (auto& [_, c] : n.children) kids.push_back(&c);
  // Children are ordered by their lowest (rank, thread), then by label.
  std::sort(kids.begin(), kids.end(), [](auto* a, auto* b) {
    return std::pair(*a->members.begin(), a->label) < std::pair(*b->members.begin(), b->label);
  });
  Json children = Json::array();
  for (auto* c : kids) children.push_back(tree_json(*c, debuggers));
  out["children"] = std::move(children);
  return out;
}
}  // namespace

Json JobBook::job_json(const Task& t, const Job& job, double now) {
  Json out = Json::object();
  out["task"] = t.name;
  out["job"] = job.id;
  out["started"] = job.started;
  out["updated"] = job.updated;
  out["ended"] = job.ended ? Json(*job.ended) : Json(nullptr);
  out["end_reason"] = job.ended ? Json(job.end_reason) : Json(nullptr);
  out["world"] = job.world ? Json(*job.world) : Json(nullptr);
  Json jobs = Json::array();
  // Newest first; hang is set while the job's latest verdict is not a resolution.
  for (auto it = t.jobs.rbegin(); it != t.jobs.rend(); ++it)
    jobs.push_back({{"job", it->id}, {"started", it->started}, {"ranks", it->ranks.size()},
                    {"hang", !it->verdicts.empty() && !it->verdicts.back().second.contains("resolved")}});
  out["jobs"] = std::move(jobs);

  std::map<int, std::string> debuggers;
  Json ranks = Json::array(), activity = Json::array();
  for (auto& [r, s] : job.ranks) {
    Json e = Json::object();
    e["rank"] = r;
    std::string host = host_of(s.peer);
    e["host"] = host;
    for (const char* k : {"port", "pid", "status", "msg"})
      e[k] = s.status && s.status->contains(k) ? (*s.status)[k] : Json(nullptr);
    // A master's forwarded statuses may come on another connection than its own: on a host
    // with one local master, that one posted them.
    std::optional<int> master;
    if (auto m = job.masters.find(s.peer); m != job.masters.end()) {
      // The rank this connection's own status named, else the host's one local master, else none.
      master = m->second;
    } else {
      std::set<int> on_host;
      for (auto& [peer, r] : job.masters)
        if (host_of(peer) == host) on_host.insert(r);
      if (on_host.size() == 1) master = *on_host.begin();
    }
    if (master) e["posted_by"] = "rank " + std::to_string(*master) + " on " + host;
    else e["posted_by"] = s.peer.empty() ? Json(nullptr) : Json("a local master on " + host);
    auto cmd = s.status && s.status->contains("port") ? debugger_command(host, (*s.status)["port"]) : std::nullopt;
    e["debugger"] = cmd ? Json(*cmd) : Json(nullptr);
    if (cmd) debuggers[r] = *cmd;
    e["workload_pid"] = s.work_pid ? Json(*s.work_pid) : Json(nullptr);
    e["state"] = s.state.empty() ? Json(nullptr) : Json(s.state);
    e["finalized"] = s.finalized.has_value();
    // Never silent when the job ended or the rank finalized; the bar is max(3 s, 3 periods).
    bool silent = !job.ended && !s.finalized && s.last_activity &&
                  now - *s.last_activity > std::max(SILENCE, 3 * s.period);
    e["silent"] = silent;
    ranks.push_back(std::move(e));

    if (s.samples.empty() && s.mix.empty()) continue;
    Json a = Json::object();
    a["rank"] = r;
    a["period"] = s.period;
    a["last"] = s.last_activity ? Json(*s.last_activity) : Json(nullptr);
    a["silent"] = silent;
    a["finalized"] = s.finalized.has_value();
    a["dropped"] = s.dropped;
    Json series = Json::array();
    // Over samples inside the window: (10 calls, 1 s) and (30 calls, 1 s) give 20 calls per
    // second.
    double calls = 0, span = 0, inside = 0, n = 0;
    for (auto& x : s.samples) {
      if (x.time < now - WINDOW) continue;
      series.push_back({x.time, static_cast<double>(x.calls) / x.period, x.inmpi});
      calls += static_cast<double>(x.calls);
      span += x.period;
      inside += x.inmpi > 0;
      ++n;
    }
    a["series"] = std::move(series);
    a["calls_per_second"] = span > 0 ? calls / span : 0.0;
    a["in_mpi"] = n > 0 ? inside / n : 0.0;  // share of samples with a thread in a blocking call
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> mix;
    // At now = 125 s, oldest is 12 − 6 = 6, so buckets 7 to 12 are summed.
    long oldest = static_cast<long>(std::floor(now / MIX_BUCKET)) - static_cast<long>(WINDOW / MIX_BUCKET);
    for (auto& [bucket, m] : s.mix)
      if (bucket > oldest)
        for (auto& [call, cb] : m) {
          mix[call].first += cb.first;
          mix[call].second += cb.second;
        }
    std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> sorted(mix.begin(), mix.end());
    // Most calls first; the stable sort keeps ties in name order.
    std::stable_sort(sorted.begin(), sorted.end(), [](auto& x, auto& y) { return x.second.first > y.second.first; });
    Json m = Json::array();
    for (auto& [call, cb] : sorted) m.push_back({{"call", call}, {"calls", cb.first}, {"bytes", cb.second}});
    a["mix"] = std::move(m);
    activity.push_back(std::move(a));
  }
  out["ranks"] = std::move(ranks);
  out["unranked"] = job.unranked;
  out["activity"] = std::move(activity);

  Json comms = Json::array();
  for (auto& [id, c] : job.comms)
    comms.push_back({{"id", id}, {"members", format_rank_list({c.members.begin(), c.members.end()})},
                     {"size", c.members.size()}, {"call", c.call}, {"parent", c.parent}, {"freed", c.freed}});
  out["comms"] = std::move(comms);
  Json loss = Json::array();
  for (auto& [key, l] : job.loss)
    loss.push_back({{"rank", key.first}, {"cause", key.second}, {"traces", l.first}, {"calls", l.second}});
  out["loss"] = std::move(loss);

  Json hang = nullptr;
  // hang stays null while the job has no verdict and no blocked call.
  if (!job.verdicts.empty() || !job.node_verdicts.empty() || !job.blocked.empty()) {
    hang = Json::object();
    auto shown = [](const std::pair<double, Json>& v) {
      Json out = v.second;
      out["made"] = v.first;
      return out;
    };
    // The standing verdict, or the last one withdrawn (shown as resolved, with when).
    Json server = nullptr, node = nullptr;
    if (!job.verdicts.empty()) {
      auto& last = job.verdicts.back();
      // When the latest is a resolution, the newest standing verdict before it is shown (the
      // resolution itself when there is none), with the resolution's time and detail.
      if (last.second.contains("resolved")) {
        server = Json::object();
        for (auto it = job.verdicts.rbegin(); it != job.verdicts.rend(); ++it)
          if (!it->second.contains("resolved")) {
            server = shown(*it);
            break;
          }
        // empty() here tests for the empty object made above, i.e. no standing verdict found.
        if (server.empty()) server = shown(last);
        server["resolved"] = true;
        server["resolved_at"] = last.first;
        server["resolved_why"] = last.second.value("detail", "");
      } else {
        server = shown(last);
        server["resolved"] = false;
      }
    }
    if (!job.node_verdicts.empty()) {
      auto& last = job.node_verdicts.back();
      node = shown(last);
      node["resolved"] = last.second.contains("resolved");
    }
    hang["server"] = server;
    hang["node"] = node;
    Json agreement = nullptr;
    if (!server.is_null() && !node.is_null()) {
      const Json& sv = job.verdicts.back().second;
      const Json& nv = job.node_verdicts.back().second;
      // The latest entries are compared, even when the server side shows an earlier standing
      // verdict.
      if (essence(sv) == essence(nv)) {
        agreement = "the same";
      } else {
        std::string why;
        if (sv.value("verdict", "") != nv.value("verdict", "") || sv.value("ranks", "") != nv.value("ranks", ""))
          why = "the node says " + nv.value("verdict", "") + " of ranks " + nv.value("ranks", "") + ", the server " +
                sv.value("verdict", "") + " of ranks " + sv.value("ranks", "");
        else
          why = "the same kind and ranks, told in other details";
        // Node at 100 s and server at 97 s give "newer by 3 s".
        double dt = job.node_verdicts.back().first - job.verdicts.back().first;
        why += std::string("; the node's verdict is ") + (dt >= 0 ? "newer" : "older") + " by " +
               std::to_string(static_cast<long>(std::lround(std::fabs(dt)))) +
               " s: each rests on the reports it held when it was made, the node's on its own ranks' and the "
               "server's on every node's";
        agreement = why;
      }
    }
    hang["agreement"] = agreement;
    Json history = Json::array();
    for (auto& v : job.verdicts) history.push_back(shown(v));
    hang["history"] = std::move(history);

    // The blocked threads' stacks merged, outermost frame first, the blocked call at the leaves.
    TreeNode root;
    for (auto& [key, rep] : job.blocked) {
      std::vector<std::pair<long, std::string>> frames;
      for (auto& [k, v] : rep.record)
        if (k.starts_with("frame"))
          if (auto n = integer(std::string_view(k).substr(5))) frames.emplace_back(*n, v);
      // Frames are sorted by index and walked from the highest down, so the highest-numbered frame
      // sits next to the root.
      std::sort(frames.begin(), frames.end());
      TreeNode* node_at = &root;
      for (auto f = frames.rbegin(); f != frames.rend(); ++f) {
        std::string label = short_frame(f->second);
        TreeNode& child = node_at->children[label];
        child.label = label;
        child.members.insert(key);
        node_at = &child;
      }
      std::string call = value(rep.record, "call");
      // The prefix keeps a leaf apart from a frame of the same text under the same node.
      TreeNode& leaf = node_at->children["\x01" + call];
      leaf.label = "\x01" + call;
      leaf.call = call;
      leaf.members.insert(key);
      leaf.reports.push_back(&rep.record);
    }
    Json tree = Json::array();
    std::vector<const TreeNode*> tops;
    for (auto& [_, c] : root.children) tops.push_back(&c);
    // Top nodes are ordered as children are in tree_json.
    std::sort(tops.begin(), tops.end(), [](auto* a, auto* b) {
      return std::pair(*a->members.begin(), a->label) < std::pair(*b->members.begin(), b->label);
    });
    for (auto* c : tops) tree.push_back(tree_json(*c, debuggers));
    hang["tree"] = std::move(tree);
    hang["blocked"] = job.blocked.size();
  }
  out["hang"] = std::move(hang);
  return out;
}

Json JobBook::tasks(double now) const {
  std::lock_guard lock(mutex_);
  std::vector<const Task*> list;
  for (auto& [_, t] : tasks_) list.push_back(t.get());
  // Most recently first heard of first.
  std::sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->order > b->order; });
  Json out = Json::array();
  for (auto* t : list) {
    Json e = Json::object();
    e["task"] = t->name;
    e["updated"] = t->updated;
    // Ids start at 1 and rise by one, so the newest id is the number of jobs ever opened.
    e["jobs"] = t->jobs.empty() ? 0 : t->jobs.back().id;
    if (!t->jobs.empty()) {
      const Job& j = t->jobs.back();
      e["job"] = j.id;
      e["ranks"] = j.ranks.size();
      e["world"] = j.world ? Json(*j.world) : Json(nullptr);
      std::map<std::string, int> statuses;
      int silent = 0;
      for (auto& [_, s] : j.ranks) {
        // Ranks are counted by their integer status, or as "none".
        statuses[s.status && (*s.status)["status"].is_number_integer() ? std::to_string((*s.status)["status"].get<int>())
                                                                      : "none"]++;
        silent += !j.ended && !s.finalized && s.last_activity && now - *s.last_activity > std::max(SILENCE, 3 * s.period);
      }
      e["statuses"] = statuses;
      e["silent"] = silent;
      bool stands = !j.verdicts.empty() && !j.verdicts.back().second.contains("resolved");
      e["hang"] = stands ? Json(j.verdicts.back().second.value("verdict", "")) : Json(nullptr);
    }
    out.push_back(std::move(e));
  }
  return {{"now", now}, {"tasks", std::move(out)}};
}

std::optional<Json> JobBook::task(const std::string& name, std::optional<long> job, double now) const {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(name);
  // A task with no jobs, or a job no longer held, gives nothing.
  if (it == tasks_.end() || it->second->jobs.empty()) return std::nullopt;
  const Task& t = *it->second;
  const Job* j = &t.jobs.back();
  if (job) {
    j = nullptr;
    for (auto& x : t.jobs)
      if (x.id == *job) j = &x;
    if (!j) return std::nullopt;
  }
  Json out = job_json(t, *j, now);
  out["now"] = now;
  // The version lets a viewer compare against its next poll.
  out["version"] = version_;
  return out;
}
