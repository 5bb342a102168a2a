#include "sender.h"

#include "rank_list.h"
#include "trace_codec.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <unistd.h>

namespace vostra {

namespace {
// A deadlock text stays far below the master's limits (a write kept whole, one text): long member
// lists become a count and a prefix (the communicator's own traces hold them all), requests and
// frames are bounded, and what is left out is counted in the text.
constexpr std::size_t MAX_REPORT = 8 * 1024;
constexpr std::size_t MAX_MEMBERS = 1024;   // bytes of the member list
constexpr std::size_t MAX_REQUESTS = 3 * 1024;
constexpr std::size_t MAX_FRAME = 512;

std::string seconds(std::uint64_t ns) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(ns) / 1e9);
  return buf;
}

void add(std::string& text, const char* key, const std::string& value) {
  text += ';';
  text += key;
  text += ':';
  trace_codec::append_encoded(text, value);
}

// The world rank of a communicator's own rank, through the group the call addresses.
std::optional<int> world_of(const std::optional<CommInfo>& comm, int local, bool remote) {
  if (!comm || local < 0) return std::nullopt;
  const auto& group = remote && !comm->remote.empty() ? comm->remote : comm->members;
  if (static_cast<std::size_t>(local) >= group.size()) return std::nullopt;
  return group[static_cast<std::size_t>(local)];
}

std::vector<int> all_members(const CommInfo& c) {
  std::vector<int> all = c.members;
  all.insert(all.end(), c.remote.begin(), c.remote.end());
  std::sort(all.begin(), all.end());
  return all;
}
}  // namespace

Sender::Sender(SenderConfig config)
    : config_(std::move(config)), traces_(config_.socket_path), deadlocks_(config_.socket_path) {}

Sender::~Sender() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Sender::set_world(int rank, int size) {
  rank_.store(rank, std::memory_order_relaxed);
  world_.store(size, std::memory_order_relaxed);
}

void Sender::start() {
  period_start_ns_ = monotonic_ns();
  next_period_ns_ = period_start_ns_ + static_cast<std::uint64_t>(config_.period_s * 1e9);
  g_coarse_ns.store(period_start_ns_, std::memory_order_relaxed);
  thread_ = std::thread([this] {
    // What escapes ends tracing only, never the program it runs in.
    try {
      run();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "libvostra.so: the sender stopped: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "libvostra.so: the sender stopped\n");
    }
  });
}

void Sender::run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    wake_.wait_for(lock, std::chrono::nanoseconds(config_.pass_ns));
    if (stop_) break;
    lock.unlock();
    std::uint64_t now = monotonic_ns();
    g_coarse_ns.store(now, std::memory_order_relaxed);
    bool due = now >= next_period_ns_;
    if (due) next_period_ns_ = now + static_cast<std::uint64_t>(config_.period_s * 1e9);
    pass(now, due);
    lock.lock();
  }
}

void Sender::finish(std::chrono::milliseconds wait) {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  const std::uint64_t deadline = monotonic_ns() + static_cast<std::uint64_t>(wait.count()) * 1000000ull;
  const auto period_ns = static_cast<std::uint64_t>(config_.period_s * 1e9);
  // Events still held go out at the pace of every period, so that a node's ranks finishing together
  // stay under the ceiling; what is left at the deadline is counted as dropped.
  std::uint64_t next = monotonic_ns() + period_ns;
  for (;;) {
    std::uint64_t now = monotonic_ns();
    g_coarse_ns.store(now, std::memory_order_relaxed);
    look_for_blocked(now);
    send_paced_events(now);
    if (now >= next) {
      send_activity(now);  // the heartbeat goes on while events drain
      next = now + period_ns;
    }
    std::deque<std::string> left = g_events.take();
    bool empty = left.empty();
    if (!empty) g_events.put_back(std::move(left));
    if (empty || now >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  dropped_ += g_events.take().size();
  char finalized[96];
  std::snprintf(finalized, sizeof finalized, "operation:finalized;rank:%d;pid:%d", rank_.load(),
                static_cast<int>(::getpid()));
  bool activity_sent = false, finalized_sent = false;
  const std::uint64_t last = monotonic_ns() + 1000000000ull;
  while (monotonic_ns() < last) {
    std::uint64_t now = monotonic_ns();
    if (!activity_sent) activity_sent = send_activity(now);
    if (activity_sent && !finalized_sent) finalized_sent = traces_.offer(finalized);
    look_for_blocked(now);
    if (finalized_sent && traces_.flush() && deadlock_backlog_.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Sender::pass(std::uint64_t now_ns, bool period_due) {
  if (config_.interval_s > 0) look_for_blocked(now_ns);
  if (period_due) send_activity(now_ns);  // also the rank's heartbeat
  send_paced_events(now_ns);
}

// Event traces at (traces_per_period - 1) a period, spread over its passes, so that the ranks of a
// node never put more into the master's pool between two drains than it holds.
int Sender::send_paced_events(std::uint64_t now_ns) {
  const double rate = (config_.traces_per_period - 1) / config_.period_s;  // a second
  if (tokens_at_ns_) tokens_ += rate * static_cast<double>(now_ns - std::min(now_ns, tokens_at_ns_)) / 1e9;
  tokens_at_ns_ = now_ns;
  tokens_ = std::min(tokens_, std::max(1.0, rate * 0.2));
  int sent = send_events(static_cast<int>(tokens_));
  tokens_ -= sent;
  return sent;
}

int Sender::send_events(int budget) {
  std::deque<std::string> events = g_events.take();
  int sent = 0;
  while (!events.empty() && sent < budget && traces_.offer(events.front())) {
    events.pop_front();
    ++sent;
  }
  if (!events.empty()) g_events.put_back(std::move(events));
  return sent;
}

bool Sender::send_activity(std::uint64_t now_ns) {
  const int threads = std::min(g_slots_used.load(std::memory_order_acquire), MAX_THREADS);
  std::uint64_t calls[OP_COUNT], bytes[OP_COUNT], total = 0;
  int inmpi = 0;
  for (int t = 0; t < threads; ++t) inmpi += g_slots[t].seq.load(std::memory_order_relaxed) & 1;
  std::string detail;
  for (int op = 0; op < OP_COUNT; ++op) {
    calls[op] = g_overflow_slot.calls[op].load(std::memory_order_relaxed);
    bytes[op] = g_overflow_slot.bytes[op].load(std::memory_order_relaxed);
    for (int t = 0; t < threads; ++t) {
      calls[op] += g_slots[t].calls[op].load(std::memory_order_relaxed);
      bytes[op] += g_slots[t].bytes[op].load(std::memory_order_relaxed);
    }
    std::uint64_t c = calls[op] - last_calls_[op];
    if (!c) continue;
    total += c;
    if (!detail.empty()) detail += ',';
    detail += std::string(OP_NAMES[op]) + "=" + std::to_string(c) + "/" + std::to_string(bytes[op] - last_bytes_[op]);
  }
  dropped_ += g_events.take_dropped();
  char head[256];
  std::snprintf(head, sizeof head,
                "operation:activity;rank:%d;pid:%d;world:%d;period:%.1f;calls:%" PRIu64 ";inmpi:%d;dropped:%" PRIu64,
                rank_.load(std::memory_order_relaxed), static_cast<int>(::getpid()),
                world_.load(std::memory_order_relaxed), static_cast<double>(now_ns - period_start_ns_) / 1e9, total,
                inmpi, dropped_);
  std::string text = head;
  add(text, "detail", detail);
  // A record that cannot go out now is merged into the next: the baselines move only once sent.
  if (!traces_.offer(text)) return false;
  std::copy(calls, calls + OP_COUNT, last_calls_);
  std::copy(bytes, bytes + OP_COUNT, last_bytes_);
  dropped_ = 0;
  period_start_ns_ = now_ns;
  return true;
}

std::string Sender::deadlock_text(int index, ThreadSlot& slot, std::uint64_t now_ns, std::uint64_t seq,
                                  bool from_test, std::string& id, std::string& call, std::uint64_t& start) {
  int op = from_test ? slot.test_op.load(std::memory_order_relaxed) : slot.op.load(std::memory_order_relaxed);
  int peer = from_test ? NO_RANK : slot.peer.load(std::memory_order_relaxed);
  int tag = from_test ? NO_TAG : slot.tag.load(std::memory_order_relaxed);
  int root = from_test ? NO_RANK : slot.root.load(std::memory_order_relaxed);
  Handle comm = from_test ? 0 : slot.comm.load(std::memory_order_relaxed);
  start = from_test ? slot.test_start_ns.load(std::memory_order_relaxed) : slot.start_ns.load(std::memory_order_relaxed);
  std::uint64_t pc = from_test ? slot.test_pc.load(std::memory_order_relaxed) : slot.caller_pc.load(std::memory_order_relaxed);
  std::uint64_t frame =
      from_test ? slot.test_frame.load(std::memory_order_relaxed) : slot.caller_frame.load(std::memory_order_relaxed);
  const bool waits = op == OP_Wait || op == OP_Waitall || op == OP_Waitany || op == OP_Waitsome;
  std::uint64_t requests = from_test ? slot.test_requests.load(std::memory_order_relaxed)
                           : waits   ? slot.requests.load(std::memory_order_relaxed)
                                     : 0;
  int request_count =
      from_test ? slot.test_count.load(std::memory_order_relaxed) : slot.request_count.load(std::memory_order_relaxed);
  auto kind = static_cast<WaitKind>(slot.wait_kind.load(std::memory_order_relaxed));
  // Whatever was read belongs to one call only if the sequence did not move meanwhile.
  std::atomic_thread_fence(std::memory_order_acquire);
  if ((from_test ? slot.test_seq : slot.seq).load(std::memory_order_relaxed) != seq) return "";
  int rank = rank_.load(std::memory_order_relaxed);
  // Unique per blocked call: a call and a run of Test* calls are numbered alike.
  id = std::to_string(rank) + "." + std::to_string(index) + "." +
       std::to_string(reports_made_[static_cast<std::size_t>(index)] + 1);
  call = OP_NAMES[op];
  std::string text = "deadlock id:" + id;
  add(text, "call", call);
  add(text, "rank", std::to_string(rank));
  add(text, "thread", std::to_string(slot.tid.load(std::memory_order_relaxed)));
  add(text, "pid", std::to_string(::getpid()));
  add(text, "waited", seconds(now_ns - std::min(now_ns, start)));
  add(text, "interval", seconds(static_cast<std::uint64_t>(config_.interval_s * 1e9)));
  std::optional<CommInfo> info;
  if (comm) {
    info = g_comms.find(comm);
    add(text, "comm", info ? info->id : "unknown");
    if (info) {
      std::vector<int> members = all_members(*info);
      add(text, "comm_size", std::to_string(info->members.size()));
      std::string list = rank_list::format(members);
      if (list.size() <= MAX_MEMBERS) {
        add(text, "members", list);
      } else {
        add(text, "members_count", std::to_string(members.size()));
        add(text, "members_prefix", list.substr(0, std::min(list.rfind(',', MAX_MEMBERS), MAX_MEMBERS)));
      }
    }
  }
  if (peer == ANY_RANK) {
    add(text, "wildcard", "1");
  } else if (peer >= 0) {
    if (auto w = world_of(info, peer, true)) add(text, "peer", std::to_string(*w));
    add(text, "peer_local", std::to_string(peer));
    add(text, "wildcard", "0");
  }
  if (tag == ANY_TAG)
    add(text, "tag", "any");
  else if (tag >= 0)
    add(text, "tag", std::to_string(tag));
  if (root >= 0) {
    if (auto w = world_of(info, root, true)) add(text, "root", std::to_string(*w));
    add(text, "root_local", std::to_string(root));
  }
  if (requests && request_count > 0) {
    int left_out = 0;
    std::string listed = pending_requests(requests, request_count, left_out);
    // Some of the requests of a Wait* for all still show what it waits for; of a wait for any,
    // the missing ones might be those that complete: then none is listed.
    if (left_out && kind != WaitKind::All)
      left_out += listed.empty() ? 0 : static_cast<int>(std::count(listed.begin(), listed.end(), ',')) + 1;
    else
      add(text, "requests", listed);
    add(text, "wait", kind == WaitKind::Any ? "any" : kind == WaitKind::Some ? "some" : "all");
    if (left_out) add(text, "requests_cut", std::to_string(left_out));
  }
  if (stack_reader_ && pc) {
    std::vector<std::string> frames = stack_reader_(slot.tid.load(std::memory_order_relaxed), pc, frame);
    std::size_t i = 0;
    for (; i < frames.size(); ++i) {
      std::string_view name = frames[i];
      std::string entry;
      add(entry, ("frame" + std::to_string(i)).c_str(), std::string(name.substr(0, trace_codec::fitting(name, MAX_FRAME))));
      if (text.size() + entry.size() > MAX_REPORT - 32) break;  // room for the count
      text += entry;
    }
    if (i < frames.size()) add(text, "frames_cut", std::to_string(frames.size() - i));
  }
  return text;
}

// What a request was made for, from the notes of every thread: "MPI_Irecv/1/42/world/-".
std::string Sender::describe_request(Handle request) const {
  const int threads = std::min(g_slots_used.load(std::memory_order_acquire), MAX_THREADS);
  for (int t = 0; t < threads; ++t) {
    const ThreadSlot& slot = g_slots[t];
    std::uint32_t next = slot.next_note.load(std::memory_order_acquire);
    for (std::uint32_t back = 1; back <= ThreadSlot::NOTES && back <= next; ++back) {
      const RequestNote& n = slot.notes[(next - back) % ThreadSlot::NOTES];
      if (n.handle.load(std::memory_order_acquire) != request) continue;
      int op = n.op.load(std::memory_order_relaxed), peer = n.peer.load(std::memory_order_relaxed),
          tag = n.tag.load(std::memory_order_relaxed), root = n.root.load(std::memory_order_relaxed);
      Handle comm = n.comm.load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (n.handle.load(std::memory_order_relaxed) != request) continue;  // rewritten meanwhile
      std::optional<CommInfo> info = comm ? g_comms.find(comm) : std::nullopt;
      auto rank_text = [&](int local) -> std::string {
        if (local == ANY_RANK) return "any";
        if (local < 0) return "-";
        auto w = world_of(info, local, true);
        return w ? std::to_string(*w) : "?";
      };
      std::string out = std::string(OP_NAMES[op < OP_COUNT ? op : 0]) + "/" + rank_text(peer) + "/";
      out += tag == ANY_TAG ? "any" : tag >= 0 ? std::to_string(tag) : "-";
      out += "/" + (info ? info->id : comm ? "unknown" : "-") + "/" + rank_text(root);
      return out;
    }
  }
  return "unknown/-/-/-/-";
}

// The requests of a Wait* or Test* still pending: the caller's array is read where it lies (it is
// stable while the call waits), through reads that cannot fault.
std::string Sender::pending_requests(std::uint64_t array, int count, int& left_out) const {
  std::string out;
  left_out = 0;
  const int n = std::min(count, 64);
  for (int i = 0; i < n; ++i) {
    Handle h = 0;
    if (!read_memory(array + static_cast<std::uint64_t>(i) * config_.request_size, &h, config_.request_size))
      break;
    if (h == config_.request_null) continue;
    std::string one = describe_request(h);
    if (left_out || out.size() + one.size() + 1 > MAX_REQUESTS) {
      ++left_out;
      continue;
    }
    if (!out.empty()) out += ',';
    out += one;
  }
  return out;
}

void Sender::look_for_blocked(std::uint64_t now_ns) {
  const auto interval_ns = static_cast<std::uint64_t>(config_.interval_s * 1e9);
  const int threads = std::min(g_slots_used.load(std::memory_order_acquire), MAX_THREADS);
  for (int i = 0; i < threads && interval_ns; ++i) {
    ThreadSlot& slot = g_slots[i];
    Reported& r = reported_[static_cast<std::size_t>(i)];
    std::uint64_t seq = slot.seq.load(std::memory_order_acquire);
    std::uint64_t tseq = slot.test_seq.load(std::memory_order_acquire);
    // A reported call that returned after all: withdraw it.
    if (r.seq && (r.from_test ? tseq : seq) != r.seq) {
      std::string text = "deadlock resolved:1";
      add(text, "id", r.id);
      add(text, "rank", std::to_string(rank_.load(std::memory_order_relaxed)));
      add(text, "thread", std::to_string(slot.tid.load(std::memory_order_relaxed)));
      add(text, "call", r.call);
      add(text, "waited", seconds(now_ns - std::min(now_ns, r.start_ns)));
      deadlock_backlog_.push_back(std::move(text));
      r = Reported{};
    }
    if (r.seq) continue;
    bool blocked = (seq & 1) && now_ns >= slot.start_ns.load(std::memory_order_relaxed) + interval_ns;
    // A thread that keeps testing the same requests, and tested lately, waits as a Wait* would.
    bool spinning = !blocked && (tseq & 1) &&
                    now_ns >= slot.test_start_ns.load(std::memory_order_relaxed) + interval_ns &&
                    now_ns < slot.test_last_ns.load(std::memory_order_relaxed) + 2 * config_.pass_ns + 1000000000ull;
    if (!blocked && !spinning) continue;
    Reported next;
    next.from_test = spinning;
    std::string text = deadlock_text(i, slot, now_ns, spinning ? tseq : seq, spinning, next.id, next.call, next.start_ns);
    if (text.empty()) continue;
    next.seq = spinning ? tseq : seq;
    ++reports_made_[static_cast<std::size_t>(i)];
    r = std::move(next);
    deadlock_backlog_.push_back(std::move(text));
  }
  std::size_t sent = 0;
  while (sent < deadlock_backlog_.size() && deadlocks_.offer(deadlock_backlog_[sent])) ++sent;
  deadlock_backlog_.erase(deadlock_backlog_.begin(), deadlock_backlog_.begin() + static_cast<long>(sent));
}

}  // namespace vostra
