// libvostra.so: MPI interception through the profiling interface, preloaded into the workload.
//
// On the path of an intercepted call there is no system call and no lock: counters are
// relaxed atomics, the clock is the vDSO's, events go into a lock-free ring. A background
// thread, started by MPI_Init, sends once a second to $ROOT_DIR/server.sock: traces
// ("operation:<kind>;key:value;...") on one connection and deadlock reports ("deadlock ...")
// on another, so the two kinds never share a receive. Nothing here blocks or ends the program:
// a full socket drops the batch and counts it.
//
// No MPI symbol is required at load time (all are weak), so a process without MPI, such as
// lldb-server itself, runs as if the library weren't there.
// The C interface only: the C++ bindings would need libmpi_cxx at load time.
#define OMPI_SKIP_MPICXX 1
#include <mpi.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <x86intrin.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#pragma weak ompi_mpi_comm_world
#pragma weak ompi_mpi_comm_self
#pragma weak ompi_mpi_comm_null
#pragma weak PMPI_Init
#pragma weak PMPI_Init_thread
#pragma weak PMPI_Finalize
#pragma weak PMPI_Comm_rank
#pragma weak PMPI_Comm_size
#pragma weak PMPI_Comm_group
#pragma weak PMPI_Group_translate_ranks
#pragma weak PMPI_Group_free
#pragma weak PMPI_Type_size
#pragma weak PMPI_Send
#pragma weak PMPI_Ssend
#pragma weak PMPI_Recv
#pragma weak PMPI_Isend
#pragma weak PMPI_Irecv
#pragma weak PMPI_Wait
#pragma weak PMPI_Waitall
#pragma weak PMPI_Sendrecv
#pragma weak PMPI_Probe
#pragma weak PMPI_Barrier
#pragma weak PMPI_Bcast
#pragma weak PMPI_Reduce
#pragma weak PMPI_Allreduce
#pragma weak PMPI_Gather
#pragma weak PMPI_Allgather
#pragma weak PMPI_Scatter
#pragma weak PMPI_Alltoall
#pragma weak PMPI_Comm_split
#pragma weak PMPI_Comm_dup
#pragma weak PMPI_Comm_create
#pragma weak PMPI_Comm_free

// C linkage and default visibility let these definitions answer to the MPI_* names when the
// library is preloaded; each one reaches the real implementation through its PMPI_* twin.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Indexes kOpNames and each thread's stats array, so the order here and in kOpNames must match;
// OP_COUNT must stay last, as it is the count.
enum Op {
  SEND, SSEND, RECV, ISEND, IRECV, WAIT, WAITALL, SENDRECV, PROBE, BARRIER, BCAST, REDUCE, ALLREDUCE,
  GATHER, ALLGATHER, SCATTER, ALLTOALL, COMM_SPLIT, COMM_DUP, COMM_CREATE, COMM_FREE, OP_COUNT
};
const char* const kOpNames[OP_COUNT] = {
    "MPI_Send", "MPI_Ssend", "MPI_Recv", "MPI_Isend", "MPI_Irecv", "MPI_Wait", "MPI_Waitall", "MPI_Sendrecv",
    "MPI_Probe", "MPI_Barrier", "MPI_Bcast", "MPI_Reduce", "MPI_Allreduce", "MPI_Gather", "MPI_Allgather",
    "MPI_Scatter", "MPI_Alltoall", "MPI_Comm_split", "MPI_Comm_dup", "MPI_Comm_create", "MPI_Comm_free"};

// The cap on one send() in Sender::send. A single text longer than this still goes out alone,
// because an empty chunk always takes the next text.
constexpr std::size_t MAX_WRITE = 64 * 1024;
// At most this many ring slots are drained per pass. With passes about a second apart and 256
// slots, a steady rate above this fills the ring, and push_event then drops and counts what it
// cannot place.
constexpr int MAX_EVENTS_PER_PASS = 48;

// Monotonic time in nanoseconds: tv_sec 2 and tv_nsec 5 give 2000000005.
uint64_t clock_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);  // vDSO: no system call
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// The call path reads the time stamp counter (about half the cost of the clock) where it is
// constant and invariant; the background thread turns ticks into nanoseconds by comparing
// the counter with the clock between its passes.
bool g_use_tsc = false;
// Either TSC cycles or nanoseconds, depending on g_use_tsc. That flag is set once in
// start_tracing, before g_rate.start and before the sender thread exists, so all ticks compared
// against one base share a unit.
inline uint64_t now_ticks() { return g_use_tsc ? __rdtsc() : clock_ns(); }

// Turns differences of now_ticks() into nanoseconds. start() fixes a base pair. update() measures
// the rate over the whole span since that base, once more than 100 ms have passed. Without the TSC
// the rate stays 1.0 and to_ns returns its input.
struct TickRate {
  uint64_t base_ticks = 0, base_ns = 0;
  double ticks_per_ns = 1.0;
  void start() {
    base_ticks = now_ticks();
    base_ns = clock_ns();
  }
  void update() {
    uint64_t t = now_ticks(), n = clock_ns();
    // Example: 3.0e9 ticks over 1.0e9 ns since the base gives 3.0 ticks per ns.
    if (g_use_tsc && n > base_ns + 100000000ull) ticks_per_ns = double(t - base_ticks) / double(n - base_ns);
  }
  // Meant for differences: with 3.0 ticks per ns, 6000 ticks give 2000 ns.
  uint64_t to_ns(uint64_t ticks) const { return static_cast<uint64_t>(double(ticks) / ticks_per_ns); }
};
TickRate g_rate;

// Reads only the first "flags" line of /proc/cpuinfo and needs both flags. The leading space in
// each pattern keeps a flag from matching as the tail of a longer name.
bool cpu_has_invariant_tsc() {
  FILE* f = std::fopen("/proc/cpuinfo", "r");
  if (!f) return false;
  char line[4096];
  bool constant = false, nonstop = false;
  while (std::fgets(line, sizeof line, f) && !(constant && nonstop)) {
    if (std::strncmp(line, "flags", 5) != 0) continue;
    constant = std::strstr(line, " constant_tsc") != nullptr;
    nonstop = std::strstr(line, " nonstop_tsc") != nullptr;
    break;
  }
  std::fclose(f);
  return constant && nonstop;
}

// ---- per-operation counters, one set per thread, written only by that thread ----
struct OpStats {
  // calls and bytes are plain totals. ns holds TSC ticks or nanoseconds, per now_ticks; the sender
  // converts differences with g_rate.
  std::atomic<uint64_t> calls{0}, bytes{0}, ns{0};
};
// A single writer needs no read-modify-write instruction: a plain load and store.
inline void bump(std::atomic<uint64_t>& counter, uint64_t by) {
  // With one writer, a load and a store add correctly: 5 plus 3 stores 8. The other thread reading
  // concurrently sees either the old value or the new one.
  counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

// ---- lock-free ring of event traces (many writers, the background thread reads) ----
constexpr std::size_t RING_SLOTS = 256, SLOT_TEXT = 1024;
// ready holds the index plus one, not a flag, so each lap of the ring has its own value. Slot 5
// shows 6 for index 5 and 262 for index 261, and a reader expecting tail + 1 never takes a stale
// lap.
struct RingSlot {
  std::atomic<uint64_t> ready{0};  // index + 1 once the text is complete
  char text[SLOT_TEXT];
};
RingSlot g_ring[RING_SLOTS];
// head is the next index a writer claims and tail the next one the sender reads. head - tail stays
// at most RING_SLOTS, and both only grow.
std::atomic<uint64_t> g_ring_head{0}, g_ring_tail{0};
std::atomic<uint64_t> g_dropped{0};

// Claims an index by compare-and-swap on head, but only while the ring has room. Otherwise the
// event is counted as dropped and the call returns at once. The text is cut to SLOT_TEXT - 1
// characters.
void push_event(const char* text) {
  uint64_t index = g_ring_head.load(std::memory_order_relaxed);
  do {
    // Unsigned difference: head 300 and tail 44 give 256, so the ring is full.
    if (index - g_ring_tail.load(std::memory_order_acquire) >= RING_SLOTS) {
      g_dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  } while (!g_ring_head.compare_exchange_weak(index, index + 1, std::memory_order_acq_rel));
  RingSlot& slot = g_ring[index % RING_SLOTS];
  std::snprintf(slot.text, SLOT_TEXT, "%s", text);
  // Release publishes the text before ready; pass() acquires ready before copying the text.
  slot.ready.store(index + 1, std::memory_order_release);
}

// ---- blocking calls in progress, one slot per thread ----
struct WaitSlot {
  // One set of counters per operation, kept in the same slot as the state of the thread's current
  // blocking call.
  OpStats stats[OP_COUNT];
  // Incremented on entry and on exit of each blocking call. An unchanged odd value across two
  // reads means the same call is still waiting, and find_deadlocks uses it to report each call
  // once.
  std::atomic<uint64_t> call_id{0};  // odd while a call is in progress
  std::atomic<int> op{0}, peer{-1}, tag{-1};
  std::atomic<MPI_Comm> comm{nullptr};
  std::atomic<uint64_t> start_ns{0};
};
constexpr int MAX_THREADS = 64;
// g_wait_used counts claims and may pass MAX_THREADS; readers clamp it with std::min.
WaitSlot g_wait[MAX_THREADS];
std::atomic<int> g_wait_used{0};
// Initial-exec TLS: the library is preloaded, so its thread data sits in the static block
// and costs no call to reach.
__attribute__((tls_model("initial-exec"))) thread_local WaitSlot* t_wait = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local bool t_wait_claimed = false;
// Call returns at once for this slot, so nothing is recorded for threads that land here.
WaitSlot g_overflow;  // shared by threads beyond MAX_THREADS: counts only, no deadlock reports

// The first call on a thread claims the next index. No code here hands a slot back, so once 64
// threads have claimed one, every later thread shares g_overflow.
WaitSlot* my_wait_slot() {
  if (!t_wait_claimed) {
    t_wait_claimed = true;
    int i = g_wait_used.fetch_add(1, std::memory_order_relaxed);
    t_wait = i < MAX_THREADS ? &g_wait[i] : &g_overflow;
  }
  return t_wait;
}

// ---- communicators and their names, consistent across ranks ----
struct CommSlot {
  // handle nullptr marks a free slot. children numbers this communicator's own children, and id is
  // the name sent in traces.
  std::atomic<MPI_Comm> handle{nullptr};
  std::atomic<int> children{0};
  char id[64];
};
constexpr int MAX_COMMS = 256;
CommSlot g_comms[MAX_COMMS];
// The child counter of MPI_COMM_WORLD, which has no CommSlot.
std::atomic<int> g_world_children{0};
// Set by PMPI_Comm_rank in start_tracing; -1 in any text made before that.
int g_world_rank = -1;
std::atomic<bool> g_active{false};

// With weak symbols, an absent MPI leaves these addresses null. Either test failing makes
// start_tracing return before any MPI call.
bool mpi_present() { return &ompi_mpi_comm_world != nullptr && PMPI_Comm_rank != nullptr; }

// Linear search over all 256 slots. World and self are never registered here, so they come back as
// nullptr.
CommSlot* find_comm(MPI_Comm c) {
  for (auto& s : g_comms)
    if (s.handle.load(std::memory_order_acquire) == c) return &s;
  return nullptr;
}

// The fallback is the handle's address in hex, e.g. "c1a2b" for 0x1a2b. It is meaningful only
// inside this process, unlike registered ids, which agree across ranks.
std::string comm_name(MPI_Comm c) {
  if (c == MPI_COMM_WORLD) return "world";
  if (c == MPI_COMM_SELF) return "self";
  if (CommSlot* s = find_comm(c)) return s->id;
  char buf[32];
  std::snprintf(buf, sizeof buf, "c%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(c)));
  return buf;
}

// Names the child after its parent and its place among the parent's children: the third split of
// world is "world.2", and the first dup of that is "world.2.0". A parent that is neither world nor
// registered gives n = 0.
void register_comm(MPI_Comm parent, MPI_Comm child, Op op) {
  if (child == MPI_COMM_NULL || !g_active.load(std::memory_order_relaxed)) return;
  // Creation is collective over the parent, so the n-th child of a parent has the same
  // number on every member.
  int n = parent == MPI_COMM_WORLD ? g_world_children.fetch_add(1) : 0;
  if (parent != MPI_COMM_WORLD)
    if (CommSlot* p = find_comm(parent)) n = p->children.fetch_add(1);
  std::string parent_name = comm_name(parent);
  std::string id = parent_name + "." + std::to_string(n);
  // A slot is taken by compare-and-swap on handle. If all 256 are in use, the child stays
  // unregistered and comm_name falls back to the hex form.
  for (auto& s : g_comms) {
    MPI_Comm empty = nullptr;
    if (s.handle.load() == nullptr) {
      std::snprintf(s.id, sizeof s.id, "%s", id.c_str());
      s.children.store(0);
      if (s.handle.compare_exchange_strong(empty, child)) break;
    }
  }
  // The child's ranks 0..size-1 are translated into world ranks, so every member reports the same
  // list in world numbering.
  int size = 0;
  PMPI_Comm_size(child, &size);
  std::vector<int> local(static_cast<std::size_t>(size)), world(static_cast<std::size_t>(size));
  for (int i = 0; i < size; ++i) local[static_cast<std::size_t>(i)] = i;
  MPI_Group g_child, g_world;
  PMPI_Comm_group(child, &g_child);
  PMPI_Comm_group(MPI_COMM_WORLD, &g_world);
  PMPI_Group_translate_ranks(g_child, size, local.data(), g_world, world.data());
  PMPI_Group_free(&g_child);
  PMPI_Group_free(&g_world);
  // Members as world ranks, split over several traces when the list is long.
  std::string members;
  int part = 0;
  // The first trace is "comm_create" and later ones "comm_members". part counts from 0, last marks
  // the final piece, and size is always the whole count.
  auto emit = [&](bool last) {
    char head[256];
    std::snprintf(head, sizeof head, "operation:%s;rank:%d;comm:%s;parent:%s;call:%s;size:%d;part:%d;last:%d;members:",
                  part == 0 ? "comm_create" : "comm_members", g_world_rank, id.c_str(), parent_name.c_str(),
                  kOpNames[op], size, part, last ? 1 : 0);
    push_event((head + members).c_str());
    members.clear();
    ++part;
  };
  for (int i = 0; i < size; ++i) {
    std::string r = std::to_string(world[static_cast<std::size_t>(i)]);
    // 1024 - 300 = 724 characters of members, plus a head of at most 255, keeps each trace within
    // one ring slot.
    if (members.size() + r.size() + 1 > SLOT_TEXT - 300) emit(false);
    members += (members.empty() ? "" : ",") + r;
  }
  emit(true);
}

// The trace is pushed while the slot still names the communicator, then the slot is freed for
// reuse.
void unregister_comm(MPI_Comm c) {
  if (!g_active.load(std::memory_order_relaxed)) return;
  char text[160];
  std::snprintf(text, sizeof text, "operation:comm_free;rank:%d;comm:%s", g_world_rank, comm_name(c).c_str());
  push_event(text);
  if (CommSlot* s = find_comm(c)) s->handle.store(nullptr, std::memory_order_release);
}

// ---- one intercepted call ----
class Call {
 public:
  // Bytes are counted at entry, from the requested count. For a blocking call the fields are
  // stored relaxed, and the release store of call_id afterwards publishes them to find_deadlocks.
  Call(Op op, uint64_t bytes, int peer = -1, int tag = -1, MPI_Comm comm = nullptr, bool blocking = false)
      : op_(op), start_(now_ticks()), slot_(my_wait_slot()), blocking_(blocking && slot_ != &g_overflow) {
    if (slot_ == &g_overflow) return;
    bump(slot_->stats[op].bytes, bytes);
    if (blocking_) {
      slot_->op.store(op, std::memory_order_relaxed);
      slot_->peer.store(peer, std::memory_order_relaxed);
      slot_->tag.store(tag, std::memory_order_relaxed);
      slot_->comm.store(comm, std::memory_order_relaxed);
      slot_->start_ns.store(start_, std::memory_order_relaxed);
      // Odd: in progress. Only this thread writes the id, so a store does.
      slot_->call_id.store(slot_->call_id.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
  }
  // call_id becomes even again before the counters move. Time is recorded as a tick difference,
  // and unsigned subtraction keeps it right across wraparound.
  ~Call() {
    if (slot_ == &g_overflow) return;
    if (blocking_) slot_->call_id.store(slot_->call_id.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    bump(slot_->stats[op_].calls, 1);
    bump(slot_->stats[op_].ns, now_ticks() - start_);  // ticks; converted when summarized
  }

 private:
  Op op_;
  uint64_t start_;
  WaitSlot* slot_;
  bool blocking_;
};

// Returns 0 for a non-positive count, a failed size query or a negative size; 10 elements of size
// 8 give 80.
uint64_t bytes_of(int count, MPI_Datatype type) {
  int size = 0;
  if (count <= 0 || PMPI_Type_size(type, &size) != MPI_SUCCESS || size < 0) return 0;
  return static_cast<uint64_t>(count) * static_cast<uint64_t>(size);
}

// ---- the background sender ----
class Sender {
 public:
  // A deadlock_interval of 0 or less turns off deadlock reports and their connection.
  Sender(std::string dir, long deadlock_interval) : dir_(std::move(dir)), interval_(deadlock_interval) {}

  // Wakes every second or when stop_and_flush notifies. The lock is released around pass(), so
  // stop_and_flush never waits for a pass to end.
  void run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      cv_.wait_for(lock, std::chrono::seconds(1));
      lock.unlock();
      pass();
      lock.lock();
    }
  }

  // Only asks run() to end. stop_tracing does the final pass after join, so no two threads run
  // pass() together.
  void stop_and_flush() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
  }

  // The rate is updated before summarize converts ticks. Summaries go ahead of ring events on the
  // traces connection; deadlock reports use their own connection and only when an interval is set.
  void pass() {
    g_rate.update();
    connect_if_needed();
    std::vector<std::string> traces;
    summarize(traces);
    for (int i = 0; i < MAX_EVENTS_PER_PASS; ++i) {
      uint64_t tail = g_ring_tail.load(std::memory_order_relaxed);
      RingSlot& slot = g_ring[tail % RING_SLOTS];
      // A claimed slot whose text is not yet published stops the drain, and later slots wait for
      // the next pass, which keeps ring order.
      if (slot.ready.load(std::memory_order_acquire) != tail + 1) break;
      traces.emplace_back(slot.text);
      // Release lets push_event see the freed room only after the text has been copied out.
      g_ring_tail.store(tail + 1, std::memory_order_release);
    }
    send(traces_fd_, traces);
    if (interval_ > 0) {
      std::vector<std::string> reports;
      find_deadlocks(reports);
      send(deadlock_fd_, reports);
    }
  }

 private:
  // Each missing connection gets one non-blocking connect per pass. On failure the descriptor
  // stays -1, so the next pass tries again. A path too long for sun_path never connects.
  void connect_if_needed() {
    for (int* fd : {&traces_fd_, &deadlock_fd_}) {
      if (*fd >= 0 || (fd == &deadlock_fd_ && interval_ <= 0)) continue;
      int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::string path = dir_ + "/server.sock";
      if (s < 0 || path.size() >= sizeof addr.sun_path) {
        if (s >= 0) ::close(s);
        continue;
      }
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        *fd = s;
      else
        ::close(s);
    }
  }

  // Sums each operation over the claimed thread slots and sends the difference from the previous
  // pass. Operations with no new calls produce no trace.
  void summarize(std::vector<std::string>& traces) {
    uint64_t total = 0;
    const int threads = std::min(g_wait_used.load(), MAX_THREADS);
    for (int op = 0; op < OP_COUNT; ++op) {
      uint64_t calls = 0, bytes = 0, ns = 0;
      for (int t = 0; t < threads; ++t) {
        calls += g_wait[t].stats[op].calls.load(std::memory_order_relaxed);
        bytes += g_wait[t].stats[op].bytes.load(std::memory_order_relaxed);
        ns += g_wait[t].stats[op].ns.load(std::memory_order_relaxed);
      }
      // Example: 120 calls now and 100 last pass give d_calls 20. Only the tick difference is
      // converted, through the current rate.
      uint64_t d_calls = calls - last_[op][0], d_bytes = bytes - last_[op][1], d_ns = g_rate.to_ns(ns - last_[op][2]);
      last_[op][0] = calls;
      last_[op][1] = bytes;
      last_[op][2] = ns;
      if (d_calls == 0) continue;
      total += d_calls;
      char text[256];
      std::snprintf(text, sizeof text, "operation:summary;rank:%d;call:%s;calls:%llu;bytes:%llu;ns:%llu",
                    g_world_rank, kOpNames[op], static_cast<unsigned long long>(d_calls),
                    static_cast<unsigned long long>(d_bytes), static_cast<unsigned long long>(d_ns));
      traces.emplace_back(text);
    }
    // Exchanging with 0 reports each drop once; drops that happen after this point go out in a
    // later pass.
    uint64_t dropped = g_dropped.exchange(0, std::memory_order_relaxed);
    if (total || dropped) {
      char text[160];
      std::snprintf(text, sizeof text, "operation:activity;rank:%d;pid:%d;calls:%llu;dropped:%llu", g_world_rank,
                    static_cast<int>(::getpid()), static_cast<unsigned long long>(total),
                    static_cast<unsigned long long>(dropped));
      traces.emplace_back(text);
    }
  }

  // Reads the slot fields between two reads of call_id; if the id moved, the fields may belong to
  // two calls and are skipped. reported_ holds the last id reported per slot.
  void find_deadlocks(std::vector<std::string>& reports) {
    const uint64_t now = now_ticks();
    for (int i = 0; i < std::min(g_wait_used.load(), MAX_THREADS); ++i) {
      WaitSlot& w = g_wait[i];
      uint64_t id = w.call_id.load(std::memory_order_acquire);
      if (!(id & 1) || reported_[i] == id) continue;
      uint64_t start = w.start_ns.load(std::memory_order_relaxed);
      int op = w.op.load(std::memory_order_relaxed), peer = w.peer.load(std::memory_order_relaxed),
          tag = w.tag.load(std::memory_order_relaxed);
      MPI_Comm comm = w.comm.load(std::memory_order_relaxed);
      if (w.call_id.load(std::memory_order_acquire) != id) continue;  // changed while read
      // Whole seconds: 25.9 s truncates to 25 and is reported with an interval of 20; 19.9 s is
      // not.
      uint64_t waited = g_rate.to_ns(now - start) / 1000000000ull;
      if (static_cast<long>(waited) < interval_) continue;
      reported_[i] = id;
      char text[320];
      std::snprintf(text, sizeof text, "deadlock call:%s;rank:%d;peer:%d;tag:%d;comm:%s;waited:%llu;pid:%d",
                    kOpNames[op], g_world_rank, peer, tag, comm ? comm_name(comm).c_str() : "none",
                    static_cast<unsigned long long>(waited), static_cast<int>(::getpid()));
      reports.emplace_back(text);
    }
  }

  // Whole texts in writes of at most 64 KiB; a full socket drops the rest of the batch.
  void send(int& fd, const std::vector<std::string>& texts) {
    // Packs whole texts into writes of at most MAX_WRITE. After a short or failed write the
    // remaining texts, counted from the first text of that write, are added to g_dropped.
    std::size_t i = 0;
    while (fd >= 0 && i < texts.size()) {
      std::string chunk;
      std::size_t end = i;
      while (end < texts.size() && (chunk.empty() || chunk.size() + texts[end].size() <= MAX_WRITE)) chunk += texts[end++];
      ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n == static_cast<ssize_t>(chunk.size())) {
        i = end;
        continue;
      }
      // EAGAIN means the socket is full and the connection is kept. Any other error closes it, and
      // connect_if_needed reopens it next pass.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        ::close(fd);  // the local master went away; try again next second
        fd = -1;
      }
      break;
    }
    g_dropped.fetch_add(texts.size() - i, std::memory_order_relaxed);
  }

  std::string dir_;
  long interval_;
  int traces_fd_ = -1, deadlock_fd_ = -1;
  // Per operation, the cumulative calls, bytes and ticks seen at the previous pass.
  uint64_t last_[OP_COUNT][3] = {};
  uint64_t reported_[MAX_THREADS] = {};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
};

Sender* g_sender = nullptr;
std::thread* g_thread = nullptr;

// Whole positive seconds only: "20" gives 20, while "20s", "0" and "-5" give 0, which disables
// deadlock reports.
long deadlock_interval() {
  const char* v = std::getenv("DEADLOCK_INTERVAL");
  if (!v || !*v) return 0;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return (end && *end == '\0' && n > 0) ? n : 0;
}

// The TSC decision, the tick base and the world rank are all set before the sender thread starts.
// Without ROOT_DIR, g_active stays false: calls are still counted into slots, but no communicator
// is named and nothing is sent.
void start_tracing() {
  if (!mpi_present()) return;
  g_use_tsc = cpu_has_invariant_tsc();
  g_rate.start();
  PMPI_Comm_rank(MPI_COMM_WORLD, &g_world_rank);
  const char* dir = std::getenv("ROOT_DIR");
  if (!dir || !*dir) return;  // untraced
  g_active.store(true);
  // If allocation or thread creation throws, g_active is cleared so register_comm and
  // unregister_comm stay silent.
  try {
    g_sender = new Sender(dir, deadlock_interval());
    g_thread = new std::thread([] { g_sender->run(); });
  } catch (...) {
    g_active.store(false);
  }
}

// Joining first leaves the final pass() to this thread alone, sending what the last timed pass did
// not.
void stop_tracing() {
  if (!g_thread) return;
  g_sender->stop_and_flush();
  g_thread->join();
  g_sender->pass();  // what is left
  g_active.store(false);
}

}  // namespace

// ---------------------------------------------------------------- the wrappers

EXPORT int MPI_Init(int* argc, char*** argv) {
  // Tracing starts only after a successful init, because start_tracing asks MPI for the world
  // rank.
  int rc = PMPI_Init(argc, argv);
  if (rc == MPI_SUCCESS) start_tracing();
  return rc;
}

EXPORT int MPI_Init_thread(int* argc, char*** argv, int required, int* provided) {
  int rc = PMPI_Init_thread(argc, argv, required, provided);
  if (rc == MPI_SUCCESS) start_tracing();
  return rc;
}

EXPORT int MPI_Finalize() {
  // The final pass runs before the real finalize, while the program is still inside its MPI
  // session.
  stop_tracing();
  return PMPI_Finalize();
}

EXPORT int MPI_Send(const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm) {
  // Blocking: peer, tag and communicator stay visible to find_deadlocks for as long as PMPI_Send
  // runs.
  Call c(SEND, bytes_of(count, type), dest, tag, comm, true);
  return PMPI_Send(buf, count, type, dest, tag, comm);
}

EXPORT int MPI_Ssend(const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm) {
  Call c(SSEND, bytes_of(count, type), dest, tag, comm, true);
  return PMPI_Ssend(buf, count, type, dest, tag, comm);
}

EXPORT int MPI_Recv(void* buf, int count, MPI_Datatype type, int source, int tag, MPI_Comm comm, MPI_Status* status) {
  Call c(RECV, bytes_of(count, type), source, tag, comm, true);
  return PMPI_Recv(buf, count, type, source, tag, comm, status);
}

EXPORT int MPI_Isend(const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm, MPI_Request* req) {
  // Returns without waiting, so only counted; the Wait that completes it is watched instead.
  Call c(ISEND, bytes_of(count, type));
  return PMPI_Isend(buf, count, type, dest, tag, comm, req);
}

EXPORT int MPI_Irecv(void* buf, int count, MPI_Datatype type, int source, int tag, MPI_Comm comm, MPI_Request* req) {
  Call c(IRECV, bytes_of(count, type));
  return PMPI_Irecv(buf, count, type, source, tag, comm, req);
}

EXPORT int MPI_Wait(MPI_Request* req, MPI_Status* status) {
  // No peer or communicator is known for a request, so a report shows peer -1 and comm "none".
  Call c(WAIT, 0, -1, -1, nullptr, true);
  return PMPI_Wait(req, status);
}

EXPORT int MPI_Waitall(int count, MPI_Request reqs[], MPI_Status statuses[]) {
  Call c(WAITALL, 0, -1, -1, nullptr, true);
  return PMPI_Waitall(count, reqs, statuses);
}

EXPORT int MPI_Sendrecv(const void* sbuf, int scount, MPI_Datatype stype, int dest, int stag, void* rbuf, int rcount,
                        MPI_Datatype rtype, int source, int rtag, MPI_Comm comm, MPI_Status* status) {
  // The receive side's source and tag are recorded, and bytes are the sum of both directions.
  Call c(SENDRECV, bytes_of(scount, stype) + bytes_of(rcount, rtype), source, rtag, comm, true);
  return PMPI_Sendrecv(sbuf, scount, stype, dest, stag, rbuf, rcount, rtype, source, rtag, comm, status);
}

EXPORT int MPI_Probe(int source, int tag, MPI_Comm comm, MPI_Status* status) {
  Call c(PROBE, 0, source, tag, comm, true);
  return PMPI_Probe(source, tag, comm, status);
}

EXPORT int MPI_Barrier(MPI_Comm comm) {
  Call c(BARRIER, 0, -1, -1, comm, true);
  return PMPI_Barrier(comm);
}

EXPORT int MPI_Bcast(void* buf, int count, MPI_Datatype type, int root, MPI_Comm comm) {
  // The root is recorded as the peer.
  Call c(BCAST, bytes_of(count, type), root, -1, comm, true);
  return PMPI_Bcast(buf, count, type, root, comm);
}

EXPORT int MPI_Reduce(const void* sbuf, void* rbuf, int count, MPI_Datatype type, MPI_Op op, int root, MPI_Comm comm) {
  Call c(REDUCE, bytes_of(count, type), root, -1, comm, true);
  return PMPI_Reduce(sbuf, rbuf, count, type, op, root, comm);
}

EXPORT int MPI_Allreduce(const void* sbuf, void* rbuf, int count, MPI_Datatype type, MPI_Op op, MPI_Comm comm) {
  Call c(ALLREDUCE, bytes_of(count, type), -1, -1, comm, true);
  return PMPI_Allreduce(sbuf, rbuf, count, type, op, comm);
}

EXPORT int MPI_Gather(const void* sbuf, int scount, MPI_Datatype stype, void* rbuf, int rcount, MPI_Datatype rtype,
                      int root, MPI_Comm comm) {
  Call c(GATHER, bytes_of(scount, stype), root, -1, comm, true);
  return PMPI_Gather(sbuf, scount, stype, rbuf, rcount, rtype, root, comm);
}

EXPORT int MPI_Allgather(const void* sbuf, int scount, MPI_Datatype stype, void* rbuf, int rcount, MPI_Datatype rtype,
                         MPI_Comm comm) {
  Call c(ALLGATHER, bytes_of(scount, stype), -1, -1, comm, true);
  return PMPI_Allgather(sbuf, scount, stype, rbuf, rcount, rtype, comm);
}

EXPORT int MPI_Scatter(const void* sbuf, int scount, MPI_Datatype stype, void* rbuf, int rcount, MPI_Datatype rtype,
                       int root, MPI_Comm comm) {
  // Counts what this rank receives, rcount of rtype.
  Call c(SCATTER, bytes_of(rcount, rtype), root, -1, comm, true);
  return PMPI_Scatter(sbuf, scount, stype, rbuf, rcount, rtype, root, comm);
}

EXPORT int MPI_Alltoall(const void* sbuf, int scount, MPI_Datatype stype, void* rbuf, int rcount, MPI_Datatype rtype,
                        MPI_Comm comm) {
  Call c(ALLTOALL, bytes_of(scount, stype), -1, -1, comm, true);
  return PMPI_Alltoall(sbuf, scount, stype, rbuf, rcount, rtype, comm);
}

EXPORT int MPI_Comm_split(MPI_Comm comm, int color, int key, MPI_Comm* out) {
  int rc;
  {
    // The scope ends the Call before register_comm, so naming time stays out of the operation's
    // time and call_id is even while PMPI_Comm_size and the group calls run.
    Call c(COMM_SPLIT, 0, -1, -1, comm, true);
    rc = PMPI_Comm_split(comm, color, key, out);
  }
  if (rc == MPI_SUCCESS) register_comm(comm, *out, COMM_SPLIT);
  return rc;
}

EXPORT int MPI_Comm_dup(MPI_Comm comm, MPI_Comm* out) {
  int rc;
  {
    Call c(COMM_DUP, 0, -1, -1, comm, true);
    rc = PMPI_Comm_dup(comm, out);
  }
  if (rc == MPI_SUCCESS) register_comm(comm, *out, COMM_DUP);
  return rc;
}

EXPORT int MPI_Comm_create(MPI_Comm comm, MPI_Group group, MPI_Comm* out) {
  int rc;
  {
    Call c(COMM_CREATE, 0, -1, -1, comm, true);
    rc = PMPI_Comm_create(comm, group, out);
  }
  if (rc == MPI_SUCCESS) register_comm(comm, *out, COMM_CREATE);
  return rc;
}

EXPORT int MPI_Comm_free(MPI_Comm* comm) {
  // The name is taken before PMPI_Comm_free, which sets the handle to MPI_COMM_NULL.
  Call c(COMM_FREE, 0);
  if (comm) unregister_comm(*comm);
  return PMPI_Comm_free(comm);
}
