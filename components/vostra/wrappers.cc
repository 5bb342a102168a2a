// The MPI-facing half of the interception library: one wrapper per call of calls.def, compiled
// against one MPI family's mpi.h. Each records its call in the thread's slot (thread_state.h),
// calls the real PMPI function and, for calls that make communicators, feeds the registry on the
// user's thread. MPI_Init starts the sender thread, which never calls MPI.
//
// The front (front.cc) loads it and points its jump table at the wrappers; built once per MPI family.
// Nothing here calls MPI on the user's arguments before the real call has accepted them, and no
// MPI symbol is needed at load time (all are weak): a process without MPI runs as without it.
#define OMPI_SKIP_MPICXX 1
// Together with the Open MPI macro above, keeps the C++ bindings out for both MPI families.
#define MPICH_SKIP_MPICXX 1
#include <mpi.h>

#include "sender.h"
#include "shaping.h"
#include "unwind.h"
#include "thread_state.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#define VOSTRA_STR2(x) #x
#define VOSTRA_STR(x) VOSTRA_STR2(x)
#define VOSTRA_CALL(name, ...) _Pragma(VOSTRA_STR(weak PMPI_##name))
#include "calls.def"
#undef VOSTRA_CALL
#pragma weak PMPI_Comm_rank
#pragma weak PMPI_Comm_size
#pragma weak PMPI_Comm_remote_size
#pragma weak PMPI_Comm_test_inter
#pragma weak PMPI_Comm_group
#pragma weak PMPI_Comm_remote_group
#pragma weak PMPI_Group_translate_ranks
#pragma weak PMPI_Group_free
#pragma weak PMPI_Group_size
#pragma weak PMPI_Type_size
#pragma weak PMPI_Comm_f2c
#ifdef OPEN_MPI
#pragma weak ompi_mpi_comm_world
#pragma weak ompi_mpi_comm_self
#pragma weak ompi_mpi_comm_null
#pragma weak ompi_mpi_group_null
#pragma weak ompi_request_null
#endif

// Each row of calls.def against the real call's parameters: the argument count, and the type at
// every position it names. The C wrappers below are written by hand; their Fortran twins take
// these positions.
namespace {
// Left undefined except for function types, where the specialization gives the parameter types as
// a tuple and their count.
template <class F>
struct Params;
template <class R, class... A>
struct Params<R(A...)> {
  using Types = std::tuple<A...>;
  static constexpr int count = sizeof...(A);
};

// NO_ARG always agrees, and a position outside the parameter list never does. Otherwise the
// parameter must be one of the listed types exactly.
template <class F, int I, class... T>
constexpr bool param_is() {
  if constexpr (I == vostra::NO_ARG)
    return true;
  else if constexpr (I < 0 || I >= Params<F>::count)
    return false;
  else
    return (std::is_same_v<std::tuple_element_t<I, typename Params<F>::Types>, T> || ...);
}

// Compares one row's argument count and named positions with the real prototype. The communicator
// position may hold MPI_Comm or MPI_Comm*, and the made position must hold MPI_Comm*.
template <class F, vostra::Op OP>
constexpr bool row_agrees() {
  constexpr vostra::CallFacts f = vostra::CALLS[OP];
  return Params<F>::count == f.args && param_is<F, f.comm, MPI_Comm, MPI_Comm*>() && param_is<F, f.peer, int>() &&
         param_is<F, f.tag, int>() && param_is<F, f.root, int>() && param_is<F, f.request, MPI_Request*>() &&
         param_is<F, f.made, MPI_Comm*>() && param_is<F, f.parent, MPI_Comm>();
}
}  // namespace
#define VOSTRA_CALL(name, ...) \
  static_assert(row_agrees<decltype(PMPI_##name), vostra::OP_##name>(), "calls.def: MPI_" #name " disagrees with mpi.h");
#include "calls.def"
#undef VOSTRA_CALL

// Reached through the front's jump table only: the backend exports nothing but its table.
#define WRAPPER(name) static int w_##name

using namespace vostra;

namespace {

// Pointer handles become their address. Integer handles go through uint32 first, so a negative int
// such as -1 becomes 0xffffffff and is not sign-extended to 64 bits.
template <class T>
Handle h(T v) {
  if constexpr (std::is_pointer_v<T>)
    return static_cast<Handle>(reinterpret_cast<std::uintptr_t>(v));
  else
    return static_cast<Handle>(static_cast<std::uint32_t>(v));
}

// MPI_ANY_SOURCE is negative, so it has to be tested before the general negative case.
int peer_of(int p) {
  if (p == MPI_ANY_SOURCE) return ANY_RANK;
  if (p < 0) return NO_RANK;  // MPI_PROC_NULL
  return p;
}
int tag_of(int t) { return t == MPI_ANY_TAG ? ANY_TAG : t; }
// Any negative root maps to NO_RANK.
int root_of(int r) { return r < 0 ? NO_RANK : r; }  // MPI_ROOT, MPI_PROC_NULL of intercommunicators

// Set only by after_init, once world and self are registered. Until then, created, freed and the
// idup bookkeeping do nothing.
std::atomic<bool> g_active{false};
// First from the environment in start_sender, then from PMPI_Comm_rank once init succeeded.
int g_world_rank = -1;
std::unique_ptr<Sender> g_sender;

// The size of the last datatype this thread counted; reset for all threads by MPI_Type_free.
std::atomic<std::uint32_t> g_type_generation{1};
// One entry per thread for the last type seen; a generation different from g_type_generation
// forces a new size query.
struct TypeCache {
  Handle type = 0;
  std::uint32_t generation = 0;
  int size = 0;
};
__attribute__((tls_model("initial-exec"))) thread_local TypeCache t_type;

// After the real call accepted the arguments: the bytes they describe.
__attribute__((always_inline)) inline std::uint64_t bytes_of(int count, MPI_Datatype type) {
  // A non-positive count returns before the cache is touched. Repeated calls with the same type
  // query its size once: size 8 and count 100 give 800.
  if (count <= 0) return 0;
  std::uint32_t generation = g_type_generation.load(std::memory_order_relaxed);
  if (t_type.type != h(type) || t_type.generation != generation) {
    int size = 0;
    // A failed query is cached as size 0 until the type or the generation changes.
    if (PMPI_Type_size(type, &size) != MPI_SUCCESS || size < 0) size = 0;
    t_type = TypeCache{h(type), generation, size};
  }
  return static_cast<std::uint64_t>(count) * static_cast<std::uint64_t>(t_type.size);
}

// Two arguments for read_stack: the address the wrapper returns to in its caller, and the
// wrapper's own frame. They must be written in the wrapper's body, which is why making and
// test_entered take them as parameters.
#define CALLER                                                     \
  reinterpret_cast<std::uint64_t>(__builtin_return_address(0)), \
      reinterpret_cast<std::uint64_t>(__builtin_frame_address(0))

// A call that can wait: visible to the sender while it is in progress.
class Blocking {
 public:
  // All fields are stored relaxed, then seq is made odd with release, so a reader that acquires an
  // odd seq sees this call's fields. The start time comes from g_coarse_ns rather than a clock
  // read.
  __attribute__((always_inline)) Blocking(Op op, Handle comm, int peer, int tag, int root, std::uint64_t pc,
                                          std::uint64_t frame, const void* requests = nullptr, int count = 0,
                                          WaitKind kind = WaitKind::None)
      : slot_(my_slot()), op_(op) {
    slot_->op.store(op, std::memory_order_relaxed);
    slot_->comm.store(comm, std::memory_order_relaxed);
    slot_->peer.store(peer, std::memory_order_relaxed);
    slot_->tag.store(tag, std::memory_order_relaxed);
    slot_->root.store(root, std::memory_order_relaxed);
    slot_->start_ns.store(g_coarse_ns.load(std::memory_order_relaxed), std::memory_order_relaxed);
    slot_->caller_pc.store(pc, std::memory_order_relaxed);
    slot_->caller_frame.store(frame, std::memory_order_relaxed);
    // Only a Wait* has requests (a constant elsewhere: the stores go away); the sender reads them
    // for those calls alone.
    if (requests) {
      slot_->requests.store(reinterpret_cast<std::uint64_t>(requests), std::memory_order_relaxed);
      slot_->request_count.store(count, std::memory_order_relaxed);
      slot_->wait_kind.store(static_cast<std::uint8_t>(kind), std::memory_order_relaxed);
    }
    // Odd: in progress. Only this thread writes it, so a store does; release orders the fields before.
    slot_->seq.store(slot_->seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  // seq goes even before the call is counted. Bytes are not counted here; wrappers add them
  // through bytes() only after the real call succeeded.
  __attribute__((always_inline)) ~Blocking() {
    slot_->seq.store(slot_->seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    bump(slot_->calls[op_], 1);
  }
  // Adds to the same per-thread counters that the destructor's call count goes to.
  void bytes(std::uint64_t n) { bump(slot_->bytes[op_], n); }
  ThreadSlot* slot() const { return slot_; }

 private:
  ThreadSlot* slot_;
  Op op_;
};

// A call that returns at once: counted only.
class Counted {
 public:
  // Touches seq nowhere, so the sender never sees this call as waiting.
  __attribute__((always_inline)) explicit Counted(Op op) : slot_(my_slot()), op_(op) {}
  __attribute__((always_inline)) ~Counted() { bump(slot_->calls[op_], 1); }
  void bytes(std::uint64_t n) { bump(slot_->bytes[op_], n); }
  // Nothing is noted when req is null. The handle is read after the real call filled it in.
  void note(MPI_Request* req, int peer, int tag, MPI_Comm comm, int root) {
    if (req) slot_->note_request(h(*req), op_, peer, tag, h(comm), root);
  }
  ThreadSlot* slot() const { return slot_; }

 private:
  ThreadSlot* slot_;
  Op op_;
};

// ---- communicators ----

std::vector<int> world_ranks(MPI_Group group) {
  // Translates group ranks 0..size-1 into MPI_COMM_WORLD ranks: a group made of world ranks 4 and
  // 6 gives {4, 6}.
  int size = 0;
  PMPI_Group_size(group, &size);
  std::vector<int> local(static_cast<std::size_t>(size)), world(static_cast<std::size_t>(size));
  for (int i = 0; i < size; ++i) local[static_cast<std::size_t>(i)] = i;
  MPI_Group world_group;
  PMPI_Comm_group(MPI_COMM_WORLD, &world_group);
  PMPI_Group_translate_ranks(group, size, local.data(), world_group, world.data());
  PMPI_Group_free(&world_group);
  return world;
}

// Splits the list once another rank would take it past 1024 characters. The first trace is
// "comm_create" and the others "comm_members", and size is the full member count in every piece.
void emit_members(const std::string& id, const std::string& parent, Op op, const std::vector<int>& members) {
  std::string list;
  int part = 0;
  auto emit = [&](bool last) {
    char head[320];
    std::snprintf(head, sizeof head,
                  "operation:%s;rank:%d;comm:%s;parent:%s;call:%s;size:%zu;part:%d;last:%d;members:",
                  part == 0 ? "comm_create" : "comm_members", g_world_rank, id.c_str(), parent.c_str(), OP_NAMES[op],
                  members.size(), part, last ? 1 : 0);
    g_events.push(head + list);
    list.clear();
    ++part;
  };
  for (int r : members) {
    std::string s = std::to_string(r);
    if (list.size() + s.size() + 1 > 1024) emit(false);
    list += (list.empty() ? "" : ",") + s;
  }
  emit(true);
}

// Right after a creating call returned on the user's thread, with the child it made (or
// MPI_COMM_NULL): the members are computed here, where MPI may be called.
void created(Naming naming, MPI_Comm parent, MPI_Comm child, Op op, int tag = 0) {
  // Runs on the user's thread after the creating call returned, so the MPI calls here are allowed.
  // When this rank got no communicator, the registry is still told of the call with handle 0 and
  // no members, and no trace is sent.
  if (!g_active.load(std::memory_order_relaxed)) return;
  if (child == MPI_COMM_NULL) {
    g_comms.created(naming, h(parent), 0, {});
    return;
  }
  MPI_Group group;
  PMPI_Comm_group(child, &group);
  std::vector<int> members = world_ranks(group), remote;
  PMPI_Group_free(&group);
  int inter = 0;
  // An intercommunicator also reports its remote group, so both sides can be listed.
  PMPI_Comm_test_inter(child, &inter);
  if (inter) {
    PMPI_Comm_remote_group(child, &group);
    remote = world_ranks(group);
    PMPI_Group_free(&group);
  }
  std::string id = g_comms.created(naming, h(parent), h(child), members, remote, tag);
  std::vector<int> all = members;
  if (inter) {
    // One list on both sides: the group with the lower first world rank first.
    bool local_first = remote.empty() || (!members.empty() && members.front() < remote.front());
    all = local_first ? members : remote;
    const auto& second = local_first ? remote : members;
    all.insert(all.end(), second.begin(), second.end());
  }
  // The parent's id is looked up now, after the registry has taken the child.
  emit_members(id, g_comms.id_of(h(parent)), op, all);
}

// Only a communicator the registry knew produces a comm_free trace.
void freed(MPI_Comm comm) {
  if (!g_active.load(std::memory_order_relaxed)) return;
  if (auto id = g_comms.freed(h(comm))) {
    char text[160];
    std::snprintf(text, sizeof text, "operation:comm_free;rank:%d;comm:%s", g_world_rank, id->c_str());
    g_events.push(text);
  }
}

// MPI_Comm_idup's child may be used only once its request completed: it counts on the parent at the
// call, and its members are taken in the Wait* or Test* that completes it.
struct PendingIdup {
  // The request's handle at the time of the call; completion may overwrite the user's variable, so
  // matching uses this copy.
  Handle request;
  // Read only at completion, so the user's MPI_Comm must still be valid then.
  MPI_Comm* out;
  MPI_Comm parent;
  // Reserved on the parent at the call. When empty, completion falls back to created, which names
  // the child then.
  std::optional<std::string> id;
};
// The mutex guards g_idups. g_idup_count mirrors its size so completion wrappers can skip all of
// this, without locking, while no idup is pending.
std::mutex g_idup_mutex;
std::vector<PendingIdup> g_idups;
std::atomic<int> g_idup_count{0};

// Counted on the parent here, at the call, rather than at completion.
void idup_started(MPI_Comm parent, MPI_Comm* out, MPI_Request req) {
  if (!g_active.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(g_idup_mutex);
  g_idups.push_back(PendingIdup{h(req), out, parent, g_comms.reserve(h(parent))});
  g_idup_count.store(static_cast<int>(g_idups.size()), std::memory_order_relaxed);
}

// Completion wrappers hand in the requests they completed (their handles from before the call).
void idups_completed(const std::vector<Handle>& done) {
  std::vector<PendingIdup> finished;
  {
    std::lock_guard lock(g_idup_mutex);
    for (auto it = g_idups.begin(); it != g_idups.end();) {
      if (std::find(done.begin(), done.end(), it->request) != done.end()) {
        finished.push_back(*it);
        it = g_idups.erase(it);
      } else {
        ++it;
      }
    }
    g_idup_count.store(static_cast<int>(g_idups.size()), std::memory_order_relaxed);
  }
  for (auto& p : finished) {
    // MPI_COMM_NULL here means no child to name, and the entry is simply dropped.
    MPI_Comm child = *p.out;
    if (child == MPI_COMM_NULL) continue;
    if (!p.id) {
      created(Naming::Parent, p.parent, child, OP_Comm_idup);
      continue;
    }
    MPI_Group group;
    PMPI_Comm_group(child, &group);
    std::vector<int> members = world_ranks(group);
    PMPI_Group_free(&group);
    g_comms.named(h(child), *p.id, members);
    emit_members(*p.id, g_comms.id_of(h(p.parent)), OP_Comm_idup, members);
  }
}

// Only while an idup is pending: the handles a completion call is given.
struct IdupWatch {
  // Copies the handles before the real call, since completion resets the user's requests. Stays
  // empty while no idup is pending or reqs is null, which makes after() return at once.
  std::vector<Handle> before;
  IdupWatch(const MPI_Request* reqs, int count) {
    if (g_idup_count.load(std::memory_order_relaxed) == 0 || !reqs) return;
    for (int i = 0; i < count; ++i) before.push_back(h(reqs[i]));
  }
  // `completed(i)`: whether the i-th request completed in the call.
  template <class F>
  void after(int rc, F completed) {
    // On failure nothing is taken as completed, and pending idups stay pending.
    if (before.empty() || rc != MPI_SUCCESS) return;
    std::vector<Handle> done;
    for (std::size_t i = 0; i < before.size(); ++i)
      if (completed(static_cast<int>(i))) done.push_back(before[i]);
    if (!done.empty()) idups_completed(done);
  }
};

// ---- start and end ----

std::optional<double> deadlock_interval() {
  // Seconds as a decimal: "0.5" is accepted, while "abc", "5s", "0", "-1" and "nan" give no
  // interval; !(s > 0) also rejects NaN.
  const char* v = std::getenv("DEADLOCK_INTERVAL");
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  double s = std::strtod(v, &end);
  if (end == v || *end != '\0' || !(s > 0)) return std::nullopt;
  return s;
}

// Before the real MPI_Init*, so that one that never returns is reported too.
void start_sender() {
  // Runs before MPI is usable, so the rank and the local rank count come from the environment. A
  // second init call finds g_sender set and returns.
  const char* dir = std::getenv("ROOT_DIR");
  if (!dir || !*dir || g_sender) return;
  SenderConfig config;
  config.socket_path = std::string(dir) + "/server.sock";
  config.interval_s = deadlock_interval().value_or(0);
  // The size of a request and the handle of MPI_REQUEST_NULL, for the sender's reading of the
  // request arrays that Wait* wrappers store in the slot.
  config.request_size = sizeof(MPI_Request);
  config.request_null = h(MPI_REQUEST_NULL);
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  // Without a local rank count, the shape is chosen for one rank.
  Shape shape = shape_for(local_rank_count(env).value_or(1));
  config.period_s = shape.period_s;
  config.traces_per_period = shape.traces_per_period;
  g_world_rank = world_rank(env).value_or(-1);
  try {
    g_sender = std::make_unique<Sender>(config);
    // The world size is not known before init, hence 0 until after_init.
    g_sender->set_world(g_world_rank, 0);
    g_sender->set_stack_reader(read_stack);
    g_sender->start();
  } catch (...) {
    // Any failure while building or starting the sender leaves g_sender empty, so the later steps
    // do nothing.
    g_sender.reset();
  }
}

// Does nothing when the sender did not start. World and self are registered before g_active is
// set, so no creating call is named against a registry without them. Rank 3 names its self
// "self.3".
void after_init() {
  if (!g_sender) return;
  int size = 0;
  PMPI_Comm_rank(MPI_COMM_WORLD, &g_world_rank);
  PMPI_Comm_size(MPI_COMM_WORLD, &size);
  std::vector<int> world(static_cast<std::size_t>(size));
  for (int i = 0; i < size; ++i) world[static_cast<std::size_t>(i)] = i;
  g_comms.add_predefined(h(MPI_COMM_WORLD), "world", world);
  g_comms.add_predefined(h(MPI_COMM_SELF), "self." + std::to_string(g_world_rank), {g_world_rank});
  g_sender->set_world(g_world_rank, size);
  g_active.store(true);
}

// g_active is cleared first, so other threads stop naming communicators. finish is given 3000 ms
// before the sender is destroyed.
void finish_sender() {
  g_active.store(false);
  if (g_sender) {
    g_sender->finish(std::chrono::milliseconds(3000));
    g_sender.reset();
  }
}

}  // namespace

// ---------------------------------------------------------------- start and end

WRAPPER(Init)(int* argc, char*** argv) {
  start_sender();
  int rc;
  {
    // No communicator can be named before init, so the handle is 0. The scope closes before
    // after_init, leaving seq even when it runs.
    Blocking b(OP_Init, 0, NO_RANK, NO_TAG, NO_RANK, CALLER);
    rc = PMPI_Init(argc, argv);
  }
  if (rc == MPI_SUCCESS) after_init();
  return rc;
}

WRAPPER(Init_thread)(int* argc, char*** argv, int required, int* provided) {
  start_sender();
  int rc;
  {
    // As for MPI_Init: watched during the real call, then set up only after success.
    Blocking b(OP_Init_thread, 0, NO_RANK, NO_TAG, NO_RANK, CALLER);
    rc = PMPI_Init_thread(argc, argv, required, provided);
  }
  if (rc == MPI_SUCCESS) after_init();
  return rc;
}

WRAPPER(Finalize)() {
  int rc;
  {
    // Finalize is watched with the world handle, and the sender is finished only after the real
    // call returns.
    Blocking b(OP_Finalize, h(MPI_COMM_WORLD), NO_RANK, NO_TAG, NO_RANK, CALLER);
    rc = PMPI_Finalize();
  }
  finish_sender();
  return rc;
}

// ---------------------------------------------------------------- point to point

#define P2P_SEND(name)                                                                               \
  WRAPPER(name)(const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm) {   \
    Blocking b(OP_##name, h(comm), peer_of(dest), tag_of(tag), NO_RANK, CALLER);                     \
    int rc = PMPI_##name(buf, count, type, dest, tag, comm);                                         \
    if (rc == MPI_SUCCESS) b.bytes(bytes_of(count, type));                                           \
    return rc;                                                                                       \
  }
// Each expansion watches the send with its destination and tag. Bytes are counted only after
// success, from count and type.
P2P_SEND(Send)
P2P_SEND(Ssend)
P2P_SEND(Bsend)
P2P_SEND(Rsend)

WRAPPER(Recv)(void* buf, int count, MPI_Datatype type, int source, int tag, MPI_Comm comm, MPI_Status* status) {
  // Bytes come from the buffer's count, not from what arrived.
  Blocking b(OP_Recv, h(comm), peer_of(source), tag_of(tag), NO_RANK, CALLER);
  int rc = PMPI_Recv(buf, count, type, source, tag, comm, status);
  if (rc == MPI_SUCCESS) b.bytes(bytes_of(count, type));
  return rc;
}

WRAPPER(Sendrecv)(const void* sbuf, int scount, MPI_Datatype stype, int dest, int stag, void* rbuf, int rcount,
                  MPI_Datatype rtype, int source, int rtag, MPI_Comm comm, MPI_Status* status) {
  // The receive side's source and tag are recorded as the peer and tag being waited on.
  Blocking b(OP_Sendrecv, h(comm), peer_of(source), tag_of(rtag), NO_RANK, CALLER);
  int rc = PMPI_Sendrecv(sbuf, scount, stype, dest, stag, rbuf, rcount, rtype, source, rtag, comm, status);
  if (rc == MPI_SUCCESS) b.bytes(bytes_of(scount, stype) + bytes_of(rcount, rtype));
  return rc;
}

WRAPPER(Sendrecv_replace)(void* buf, int count, MPI_Datatype type, int dest, int stag, int source, int rtag,
                          MPI_Comm comm, MPI_Status* status) {
  Blocking b(OP_Sendrecv_replace, h(comm), peer_of(source), tag_of(rtag), NO_RANK, CALLER);
  int rc = PMPI_Sendrecv_replace(buf, count, type, dest, stag, source, rtag, comm, status);
  // The same buffer is sent and then received, hence twice its size.
  if (rc == MPI_SUCCESS) b.bytes(2 * bytes_of(count, type));
  return rc;
}

WRAPPER(Probe)(int source, int tag, MPI_Comm comm, MPI_Status* status) {
  // A probe carries no data, so no bytes.
  Blocking b(OP_Probe, h(comm), peer_of(source), tag_of(tag), NO_RANK, CALLER);
  return PMPI_Probe(source, tag, comm, status);
}

WRAPPER(Mprobe)(int source, int tag, MPI_Comm comm, MPI_Message* message, MPI_Status* status) {
  Blocking b(OP_Mprobe, h(comm), peer_of(source), tag_of(tag), NO_RANK, CALLER);
  return PMPI_Mprobe(source, tag, comm, message, status);
}

WRAPPER(Mrecv)(void* buf, int count, MPI_Datatype type, MPI_Message* message, MPI_Status* status) {
  // Only a message handle is given, so no communicator, peer or tag can be recorded.
  Blocking b(OP_Mrecv, 0, NO_RANK, NO_TAG, NO_RANK, CALLER);
  int rc = PMPI_Mrecv(buf, count, type, message, status);
  if (rc == MPI_SUCCESS) b.bytes(bytes_of(count, type));
  return rc;
}

// Returns at once, so only counted. The request is noted with destination, tag and communicator
// for the completion that may wait on it. The persistent *_init forms are noted the same way at
// creation.
#define P2P_ISEND(name)                                                                                          \
  WRAPPER(name)(const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm, MPI_Request* req) { \
    Counted c(OP_##name);                                                                                        \
    int rc = PMPI_##name(buf, count, type, dest, tag, comm, req);                                                \
    if (rc == MPI_SUCCESS) {                                                                                     \
      c.bytes(bytes_of(count, type));                                                                            \
      c.note(req, peer_of(dest), tag_of(tag), comm, NO_RANK);                                                    \
    }                                                                                                            \
    return rc;                                                                                                   \
  }
P2P_ISEND(Isend)
P2P_ISEND(Issend)
P2P_ISEND(Ibsend)
P2P_ISEND(Irsend)
P2P_ISEND(Send_init)
P2P_ISEND(Ssend_init)
P2P_ISEND(Bsend_init)
P2P_ISEND(Rsend_init)

#define P2P_IRECV(name)                                                                                           \
  WRAPPER(name)(void* buf, int count, MPI_Datatype type, int source, int tag, MPI_Comm comm, MPI_Request* req) { \
    Counted c(OP_##name);                                                                                         \
    int rc = PMPI_##name(buf, count, type, source, tag, comm, req);                                               \
    if (rc == MPI_SUCCESS) {                                                                                      \
      c.bytes(bytes_of(count, type));                                                                             \
      c.note(req, peer_of(source), tag_of(tag), comm, NO_RANK);                                                   \
    }                                                                                                             \
    return rc;                                                                                                    \
  }
P2P_IRECV(Irecv)
P2P_IRECV(Recv_init)

WRAPPER(Imrecv)(void* buf, int count, MPI_Datatype type, MPI_Message* message, MPI_Request* req) {
  // Only the message is known, so the request is noted without peer, tag or communicator.
  Counted c(OP_Imrecv);
  int rc = PMPI_Imrecv(buf, count, type, message, req);
  if (rc == MPI_SUCCESS) {
    c.bytes(bytes_of(count, type));
    c.note(req, NO_RANK, NO_TAG, MPI_COMM_NULL, NO_RANK);
  }
  return rc;
}

WRAPPER(Iprobe)(int source, int tag, MPI_Comm comm, int* flag, MPI_Status* status) {
  // Counted only, so a polling loop of probes is never reported as waiting.
  Counted c(OP_Iprobe);
  return PMPI_Iprobe(source, tag, comm, flag, status);
}

WRAPPER(Improbe)(int source, int tag, MPI_Comm comm, int* flag, MPI_Message* message, MPI_Status* status) {
  Counted c(OP_Improbe);
  return PMPI_Improbe(source, tag, comm, flag, message, status);
}

WRAPPER(Start)(MPI_Request* req) {
  // Not noted again; a persistent request was noted by its *_init call.
  Counted c(OP_Start);
  return PMPI_Start(req);
}

WRAPPER(Startall)(int count, MPI_Request reqs[]) {
  Counted c(OP_Startall);
  return PMPI_Startall(count, reqs);
}

// ---------------------------------------------------------------- completion

WRAPPER(Wait)(MPI_Request* req, MPI_Status* status) {
  // The request address and count of 1 go into the slot for the sender.
  Blocking b(OP_Wait, 0, NO_RANK, NO_TAG, NO_RANK, CALLER, req, 1, WaitKind::One);
  IdupWatch w(req, 1);
  int rc = PMPI_Wait(req, status);
  // A successful Wait completes its one request.
  w.after(rc, [](int) { return true; });
  return rc;
}

WRAPPER(Waitall)(int count, MPI_Request reqs[], MPI_Status statuses[]) {
  Blocking b(OP_Waitall, 0, NO_RANK, NO_TAG, NO_RANK, CALLER, reqs, count, WaitKind::All);
  IdupWatch w(reqs, count);
  int rc = PMPI_Waitall(count, reqs, statuses);
  w.after(rc, [](int) { return true; });
  return rc;
}

WRAPPER(Waitany)(int count, MPI_Request reqs[], int* index, MPI_Status* status) {
  Blocking b(OP_Waitany, 0, NO_RANK, NO_TAG, NO_RANK, CALLER, reqs, count, WaitKind::Any);
  IdupWatch w(reqs, count);
  int rc = PMPI_Waitany(count, reqs, index, status);
  // Only the request at *index completed. When *index is MPI_UNDEFINED, no i matches.
  w.after(rc, [&](int i) { return i == *index; });
  return rc;
}

WRAPPER(Waitsome)(int count, MPI_Request reqs[], int* outcount, int indices[], MPI_Status statuses[]) {
  Blocking b(OP_Waitsome, 0, NO_RANK, NO_TAG, NO_RANK, CALLER, reqs, count, WaitKind::Some);
  IdupWatch w(reqs, count);
  int rc = PMPI_Waitsome(count, reqs, outcount, indices, statuses);
  // MPI_UNDEFINED as the outcount means nothing completed; otherwise the completed positions are
  // those listed in indices.
  w.after(rc, [&](int i) { return *outcount != MPI_UNDEFINED && std::find(indices, indices + *outcount, i) != indices + *outcount; });
  return rc;
}

namespace {
// A Test* call: a run of them on the same requests is watched as a wait would be.
__attribute__((always_inline)) inline void test_entered(ThreadSlot* s, Op op, const MPI_Request* reqs, int count,
                                                        WaitKind kind, std::uint64_t pc, std::uint64_t frame) {
  std::uint64_t now = g_coarse_ns.load(std::memory_order_relaxed);
  // Comparing the first handle too makes a reused array holding a new request start a new run.
  std::uint64_t first = count > 0 && reqs ? h(reqs[0]) : 0;
  std::uint64_t seq = s->test_seq.load(std::memory_order_relaxed);
  if ((seq & 1) && s->test_op.load(std::memory_order_relaxed) == op &&
      s->test_requests.load(std::memory_order_relaxed) == reinterpret_cast<std::uint64_t>(reqs) &&
      s->test_count.load(std::memory_order_relaxed) == count &&
      s->test_first_request.load(std::memory_order_relaxed) == first) {
    s->test_last_ns.store(now, std::memory_order_relaxed);
    return;
  }
  // The old run is closed before its fields are rewritten, so a reader never mixes two runs under
  // one odd value.
  if (seq & 1) s->test_seq.store(++seq, std::memory_order_release);
  s->test_op.store(op, std::memory_order_relaxed);
  s->test_requests.store(reinterpret_cast<std::uint64_t>(reqs), std::memory_order_relaxed);
  s->test_count.store(count, std::memory_order_relaxed);
  s->test_first_request.store(first, std::memory_order_relaxed);
  s->test_start_ns.store(now, std::memory_order_relaxed);
  s->test_last_ns.store(now, std::memory_order_relaxed);
  s->test_pc.store(pc, std::memory_order_relaxed);
  s->test_frame.store(frame, std::memory_order_relaxed);
  s->wait_kind.store(static_cast<std::uint8_t>(kind), std::memory_order_relaxed);
  s->test_seq.store(seq + 1, std::memory_order_release);
}
// An unfinished test leaves the run open across calls; only a completion or an error closes it.
inline void test_returned(ThreadSlot* s, bool completed) {
  std::uint64_t seq = s->test_seq.load(std::memory_order_relaxed);
  if (completed && (seq & 1)) s->test_seq.store(seq + 1, std::memory_order_release);
}
}  // namespace

WRAPPER(Test)(MPI_Request* req, int* flag, MPI_Status* status) {
  Counted c(OP_Test);
  test_entered(c.slot(), OP_Test, req, 1, WaitKind::One, CALLER);
  IdupWatch w(req, 1);
  int rc = PMPI_Test(req, flag, status);
  w.after(rc, [&](int) { return *flag != 0; });
  // An error also ends the run.
  test_returned(c.slot(), rc != MPI_SUCCESS || *flag);
  return rc;
}

WRAPPER(Testall)(int count, MPI_Request reqs[], int* flag, MPI_Status statuses[]) {
  Counted c(OP_Testall);
  test_entered(c.slot(), OP_Testall, reqs, count, WaitKind::All, CALLER);
  IdupWatch w(reqs, count);
  int rc = PMPI_Testall(count, reqs, flag, statuses);
  w.after(rc, [&](int) { return *flag != 0; });
  test_returned(c.slot(), rc != MPI_SUCCESS || *flag);
  return rc;
}

WRAPPER(Testany)(int count, MPI_Request reqs[], int* index, int* flag, MPI_Status* status) {
  Counted c(OP_Testany);
  test_entered(c.slot(), OP_Testany, reqs, count, WaitKind::Any, CALLER);
  IdupWatch w(reqs, count);
  int rc = PMPI_Testany(count, reqs, index, flag, status);
  w.after(rc, [&](int i) { return *flag && i == *index; });
  test_returned(c.slot(), rc != MPI_SUCCESS || *flag);
  return rc;
}

WRAPPER(Testsome)(int count, MPI_Request reqs[], int* outcount, int indices[], MPI_Status statuses[]) {
  Counted c(OP_Testsome);
  test_entered(c.slot(), OP_Testsome, reqs, count, WaitKind::Some, CALLER);
  IdupWatch w(reqs, count);
  int rc = PMPI_Testsome(count, reqs, outcount, indices, statuses);
  w.after(rc, [&](int i) { return *outcount != MPI_UNDEFINED && std::find(indices, indices + *outcount, i) != indices + *outcount; });
  // An outcount of 0 leaves the run open. MPI_UNDEFINED is not 0, so it closes the run, since no
  // active request is left.
  test_returned(c.slot(), rc != MPI_SUCCESS || *outcount != 0);
  return rc;
}

// ---------------------------------------------------------------- collectives

WRAPPER(Barrier)(MPI_Comm comm) {
  // Barrier has no root, peer or data, so only the communicator is recorded.
  Blocking b(OP_Barrier, h(comm), NO_RANK, NO_TAG, NO_RANK, CALLER);
  return PMPI_Barrier(comm);
}

WRAPPER(Bcast)(void* buf, int count, MPI_Datatype type, int root, MPI_Comm comm) {
  // The root is recorded through root_of, so a negative root becomes NO_RANK.
  Blocking b(OP_Bcast, h(comm), NO_RANK, NO_TAG, root_of(root), CALLER);
  int rc = PMPI_Bcast(buf, count, type, root, comm);
  if (rc == MPI_SUCCESS) b.bytes(bytes_of(count, type));
  return rc;
}

WRAPPER(Reduce)(const void* sbuf, void* rbuf, int count, MPI_Datatype type, MPI_Op op, int root, MPI_Comm comm) {
  Blocking b(OP_Reduce, h(comm), NO_RANK, NO_TAG, root_of(root), CALLER);
  int rc = PMPI_Reduce(sbuf, rbuf, count, type, op, root, comm);
  if (rc == MPI_SUCCESS) b.bytes(bytes_of(count, type));
  return rc;
}

// Counts count elements of type for each rank after a successful call.
#define COLL_REDUCE(name)                                                                                \
  WRAPPER(name)(const void* sbuf, void* rbuf, int count, MPI_Datatype type, MPI_Op op, MPI_Comm comm) {  \
    Blocking b(OP_##name, h(comm), NO_RANK, NO_TAG, NO_RANK, CALLER);                                    \
    int rc = PMPI_##name(sbuf, rbuf, count, type, op, comm);                                             \
    if (rc == MPI_SUCCESS) b.bytes(bytes_of(count, type));                                               \
    return rc;                                                                                           \
  }
COLL_REDUCE(Allreduce)
COLL_REDUCE(Scan)
COLL_REDUCE(Exscan)

WRAPPER(Reduce_scatter_block)(const void* sbuf, void* rbuf, int count, MPI_Datatype type, MPI_Op op, MPI_Comm comm) {
  Blocking b(OP_Reduce_scatter_block, h(comm), NO_RANK, NO_TAG, NO_RANK, CALLER);
  int rc = PMPI_Reduce_scatter_block(sbuf, rbuf, count, type, op, comm);
  if (rc == MPI_SUCCESS) b.bytes(bytes_of(count, type));
  return rc;
}

WRAPPER(Reduce_scatter)(const void* sbuf, void* rbuf, const int counts[], MPI_Datatype type, MPI_Op op,
                        MPI_Comm comm) {
  // Per-rank counts come as an array, so no bytes are counted.
  Blocking b(OP_Reduce_scatter, h(comm), NO_RANK, NO_TAG, NO_RANK, CALLER);
  return PMPI_Reduce_scatter(sbuf, rbuf, counts, type, op, comm);
}

// count_arg and type_arg choose the side counted: Gather counts what each rank sends, Scatter what
// each rank receives.
#define COLL_ROOTED(name, count_arg, type_arg)                                                             \
  WRAPPER(name)(const void* sbuf, int scount, MPI_Datatype stype, void* rbuf, int rcount, MPI_Datatype rtype, \
                int root, MPI_Comm comm) {                                                                 \
    Blocking b(OP_##name, h(comm), NO_RANK, NO_TAG, root_of(root), CALLER);                                \
    int rc = PMPI_##name(sbuf, scount, stype, rbuf, rcount, rtype, root, comm);                            \
    if (rc == MPI_SUCCESS) b.bytes(bytes_of(count_arg, type_arg));                                         \
    return rc;                                                                                             \
  }
COLL_ROOTED(Gather, scount, stype)
COLL_ROOTED(Scatter, rcount, rtype)

#define COLL_ALL(name)                                                                                       \
  WRAPPER(name)(const void* sbuf, int scount, MPI_Datatype stype, void* rbuf, int rcount, MPI_Datatype rtype, \
                MPI_Comm comm) {                                                                             \
    Blocking b(OP_##name, h(comm), NO_RANK, NO_TAG, NO_RANK, CALLER);                                        \
    int rc = PMPI_##name(sbuf, scount, stype, rbuf, rcount, rtype, comm);                                    \
    if (rc == MPI_SUCCESS) b.bytes(bytes_of(scount, stype));                                                 \
    return rc;                                                                                               \
  }
COLL_ALL(Allgather)
COLL_ALL(Alltoall)
COLL_ALL(Neighbor_allgather)
COLL_ALL(Neighbor_alltoall)

WRAPPER(Gatherv)(const void* sbuf, int scount, MPI_Datatype stype, void* rbuf, const int rcounts[], const int displs[],
                 MPI_Datatype rtype, int root, MPI_Comm comm) {
  // Only the send side's count is used; the root's per-rank receive counts are not added.
  Blocking b(OP_Gatherv, h(comm), NO_RANK, NO_TAG, root_of(root), CALLER);
  int rc = PMPI_Gatherv(sbuf, scount, stype, rbuf, rcounts, displs, rtype, root, comm);
  if (rc == MPI_SUCCESS) b.bytes(bytes_of(scount, stype));
  return rc;
}

WRAPPER(Scatterv)(const void* sbuf, const int scounts[], const int displs[], MPI_Datatype stype, void* rbuf,
                  int rcount, MPI_Datatype rtype, int root, MPI_Comm comm) {
  // Counts what this rank receives.
  Blocking b(OP_Scatterv, h(comm), NO_RANK, NO_TAG, root_of(root), CALLER);
  int rc = PMPI_Scatterv(sbuf, scounts, displs, stype, rbuf, rcount, rtype, root, comm);
  if (rc == MPI_SUCCESS) b.bytes(bytes_of(rcount, rtype));
  return rc;
}

// Counts what this rank sends, as the fixed-count forms do.
#define COLL_ALLV(name)                                                                                      \
  WRAPPER(name)(const void* sbuf, int scount, MPI_Datatype stype, void* rbuf, const int rcounts[],           \
                const int displs[], MPI_Datatype rtype, MPI_Comm comm) {                                     \
    Blocking b(OP_##name, h(comm), NO_RANK, NO_TAG, NO_RANK, CALLER);                                        \
    int rc = PMPI_##name(sbuf, scount, stype, rbuf, rcounts, displs, rtype, comm);                           \
    if (rc == MPI_SUCCESS) b.bytes(bytes_of(scount, stype));                                                 \
    return rc;                                                                                               \
  }
COLL_ALLV(Allgatherv)
COLL_ALLV(Neighbor_allgatherv)

#define COLL_ALLTOALLV(name)                                                                                   \
  WRAPPER(name)(const void* sbuf, const int scounts[], const int sdispls[], MPI_Datatype stype, void* rbuf,    \
                const int rcounts[], const int rdispls[], MPI_Datatype rtype, MPI_Comm comm) {                 \
    Blocking b(OP_##name, h(comm), NO_RANK, NO_TAG, NO_RANK, CALLER);                                          \
    return PMPI_##name(sbuf, scounts, sdispls, stype, rbuf, rcounts, rdispls, rtype, comm);                    \
  }
COLL_ALLTOALLV(Alltoallv)
COLL_ALLTOALLV(Neighbor_alltoallv)

WRAPPER(Alltoallw)(const void* sbuf, const int scounts[], const int sdispls[], const MPI_Datatype stypes[], void* rbuf,
                   const int rcounts[], const int rdispls[], const MPI_Datatype rtypes[], MPI_Comm comm) {
  // Per-peer counts and types are arrays, so no bytes are counted.
  Blocking b(OP_Alltoallw, h(comm), NO_RANK, NO_TAG, NO_RANK, CALLER);
  return PMPI_Alltoallw(sbuf, scounts, sdispls, stypes, rbuf, rcounts, rdispls, rtypes, comm);
}

WRAPPER(Neighbor_alltoallw)(const void* sbuf, const int scounts[], const MPI_Aint sdispls[],
                            const MPI_Datatype stypes[], void* rbuf, const int rcounts[], const MPI_Aint rdispls[],
                            const MPI_Datatype rtypes[], MPI_Comm comm) {
  // Same as Alltoallw: watched, no bytes.
  Blocking b(OP_Neighbor_alltoallw, h(comm), NO_RANK, NO_TAG, NO_RANK, CALLER);
  return PMPI_Neighbor_alltoallw(sbuf, scounts, sdispls, stypes, rbuf, rcounts, rdispls, rtypes, comm);
}

// ---- nonblocking collectives: counted and noted, reported through the Wait* that completes them

WRAPPER(Ibarrier)(MPI_Comm comm, MPI_Request* req) {
  // Noted with its communicator, so the Wait* that completes it has that communicator to report.
  Counted c(OP_Ibarrier);
  int rc = PMPI_Ibarrier(comm, req);
  if (rc == MPI_SUCCESS) c.note(req, NO_RANK, NO_TAG, comm, NO_RANK);
  return rc;
}

WRAPPER(Ibcast)(void* buf, int count, MPI_Datatype type, int root, MPI_Comm comm, MPI_Request* req) {
  Counted c(OP_Ibcast);
  int rc = PMPI_Ibcast(buf, count, type, root, comm, req);
  if (rc == MPI_SUCCESS) {
    c.bytes(bytes_of(count, type));
    c.note(req, NO_RANK, NO_TAG, comm, root_of(root));
  }
  return rc;
}

WRAPPER(Ireduce)(const void* sbuf, void* rbuf, int count, MPI_Datatype type, MPI_Op op, int root, MPI_Comm comm,
                 MPI_Request* req) {
  Counted c(OP_Ireduce);
  int rc = PMPI_Ireduce(sbuf, rbuf, count, type, op, root, comm, req);
  if (rc == MPI_SUCCESS) {
    c.bytes(bytes_of(count, type));
    c.note(req, NO_RANK, NO_TAG, comm, root_of(root));
  }
  return rc;
}

// Bytes and note only after the real call accepted the arguments.
#define ICOLL_REDUCE(name)                                                                                \
  WRAPPER(name)(const void* sbuf, void* rbuf, int count, MPI_Datatype type, MPI_Op op, MPI_Comm comm,     \
                MPI_Request* req) {                                                                       \
    Counted c(OP_##name);                                                                                 \
    int rc = PMPI_##name(sbuf, rbuf, count, type, op, comm, req);                                         \
    if (rc == MPI_SUCCESS) {                                                                              \
      c.bytes(bytes_of(count, type));                                                                     \
      c.note(req, NO_RANK, NO_TAG, comm, NO_RANK);                                                        \
    }                                                                                                     \
    return rc;                                                                                            \
  }
ICOLL_REDUCE(Iallreduce)
ICOLL_REDUCE(Iscan)
ICOLL_REDUCE(Iexscan)
ICOLL_REDUCE(Ireduce_scatter_block)

WRAPPER(Ireduce_scatter)(const void* sbuf, void* rbuf, const int counts[], MPI_Datatype type, MPI_Op op,
                         MPI_Comm comm, MPI_Request* req) {
  // Per-rank counts as an array: noted, not sized.
  Counted c(OP_Ireduce_scatter);
  int rc = PMPI_Ireduce_scatter(sbuf, rbuf, counts, type, op, comm, req);
  if (rc == MPI_SUCCESS) c.note(req, NO_RANK, NO_TAG, comm, NO_RANK);
  return rc;
}

// As COLL_ROOTED for the side counted, plus a note carrying the root.
#define ICOLL_ROOTED(name, count_arg, type_arg)                                                            \
  WRAPPER(name)(const void* sbuf, int scount, MPI_Datatype stype, void* rbuf, int rcount, MPI_Datatype rtype, \
                int root, MPI_Comm comm, MPI_Request* req) {                                               \
    Counted c(OP_##name);                                                                                  \
    int rc = PMPI_##name(sbuf, scount, stype, rbuf, rcount, rtype, root, comm, req);                       \
    if (rc == MPI_SUCCESS) {                                                                               \
      c.bytes(bytes_of(count_arg, type_arg));                                                              \
      c.note(req, NO_RANK, NO_TAG, comm, root_of(root));                                                   \
    }                                                                                                      \
    return rc;                                                                                             \
  }
ICOLL_ROOTED(Igather, scount, stype)
ICOLL_ROOTED(Iscatter, rcount, rtype)

#define ICOLL_ALL(name)                                                                                      \
  WRAPPER(name)(const void* sbuf, int scount, MPI_Datatype stype, void* rbuf, int rcount, MPI_Datatype rtype, \
                MPI_Comm comm, MPI_Request* req) {                                                           \
    Counted c(OP_##name);                                                                                    \
    int rc = PMPI_##name(sbuf, scount, stype, rbuf, rcount, rtype, comm, req);                               \
    if (rc == MPI_SUCCESS) {                                                                                 \
      c.bytes(bytes_of(scount, stype));                                                                      \
      c.note(req, NO_RANK, NO_TAG, comm, NO_RANK);                                                           \
    }                                                                                                        \
    return rc;                                                                                               \
  }
ICOLL_ALL(Iallgather)
ICOLL_ALL(Ialltoall)
ICOLL_ALL(Ineighbor_allgather)
ICOLL_ALL(Ineighbor_alltoall)

WRAPPER(Igatherv)(const void* sbuf, int scount, MPI_Datatype stype, void* rbuf, const int rcounts[],
                  const int displs[], MPI_Datatype rtype, int root, MPI_Comm comm, MPI_Request* req) {
  // Noted with the root but not sized, since the receive counts are per rank.
  Counted c(OP_Igatherv);
  int rc = PMPI_Igatherv(sbuf, scount, stype, rbuf, rcounts, displs, rtype, root, comm, req);
  if (rc == MPI_SUCCESS) c.note(req, NO_RANK, NO_TAG, comm, root_of(root));
  return rc;
}

WRAPPER(Iscatterv)(const void* sbuf, const int scounts[], const int displs[], MPI_Datatype stype, void* rbuf,
                   int rcount, MPI_Datatype rtype, int root, MPI_Comm comm, MPI_Request* req) {
  Counted c(OP_Iscatterv);
  int rc = PMPI_Iscatterv(sbuf, scounts, displs, stype, rbuf, rcount, rtype, root, comm, req);
  if (rc == MPI_SUCCESS) c.note(req, NO_RANK, NO_TAG, comm, root_of(root));
  return rc;
}

// Noted with their communicator, not sized.
#define ICOLL_ALLV(name)                                                                                     \
  WRAPPER(name)(const void* sbuf, int scount, MPI_Datatype stype, void* rbuf, const int rcounts[],           \
                const int displs[], MPI_Datatype rtype, MPI_Comm comm, MPI_Request* req) {                   \
    Counted c(OP_##name);                                                                                    \
    int rc = PMPI_##name(sbuf, scount, stype, rbuf, rcounts, displs, rtype, comm, req);                      \
    if (rc == MPI_SUCCESS) c.note(req, NO_RANK, NO_TAG, comm, NO_RANK);                                      \
    return rc;                                                                                               \
  }
ICOLL_ALLV(Iallgatherv)
ICOLL_ALLV(Ineighbor_allgatherv)

#define ICOLL_ALLTOALLV(name)                                                                                 \
  WRAPPER(name)(const void* sbuf, const int scounts[], const int sdispls[], MPI_Datatype stype, void* rbuf,   \
                const int rcounts[], const int rdispls[], MPI_Datatype rtype, MPI_Comm comm, MPI_Request* req) { \
    Counted c(OP_##name);                                                                                     \
    int rc = PMPI_##name(sbuf, scounts, sdispls, stype, rbuf, rcounts, rdispls, rtype, comm, req);            \
    if (rc == MPI_SUCCESS) c.note(req, NO_RANK, NO_TAG, comm, NO_RANK);                                       \
    return rc;                                                                                                \
  }
ICOLL_ALLTOALLV(Ialltoallv)
ICOLL_ALLTOALLV(Ineighbor_alltoallv)

WRAPPER(Ialltoallw)(const void* sbuf, const int scounts[], const int sdispls[], const MPI_Datatype stypes[],
                    void* rbuf, const int rcounts[], const int rdispls[], const MPI_Datatype rtypes[], MPI_Comm comm,
                    MPI_Request* req) {
  // Noted, not sized.
  Counted c(OP_Ialltoallw);
  int rc = PMPI_Ialltoallw(sbuf, scounts, sdispls, stypes, rbuf, rcounts, rdispls, rtypes, comm, req);
  if (rc == MPI_SUCCESS) c.note(req, NO_RANK, NO_TAG, comm, NO_RANK);
  return rc;
}

WRAPPER(Ineighbor_alltoallw)(const void* sbuf, const int scounts[], const MPI_Aint sdispls[],
                             const MPI_Datatype stypes[], void* rbuf, const int rcounts[], const MPI_Aint rdispls[],
                             const MPI_Datatype rtypes[], MPI_Comm comm, MPI_Request* req) {
  Counted c(OP_Ineighbor_alltoallw);
  int rc = PMPI_Ineighbor_alltoallw(sbuf, scounts, sdispls, stypes, rbuf, rcounts, rdispls, rtypes, comm, req);
  if (rc == MPI_SUCCESS) c.note(req, NO_RANK, NO_TAG, comm, NO_RANK);
  return rc;
}

// ---------------------------------------------------------------- communicators

// A call that makes a communicator, collective over `parent`: watched while it waits, and its
// child registered once it returned.
template <class Real>
__attribute__((always_inline)) inline int making(Op op, MPI_Comm parent, Naming naming, MPI_Comm* out,
                                                 std::uint64_t pc, std::uint64_t frame, Real real, int tag = NO_TAG) {
  // The Blocking scope closes before created, so its MPI calls run with seq even. A negative tag
  // becomes 0: Comm_create_group with tag 7 passes 7, and a negative watched tag passes 0.
  int rc;
  {
    Blocking b(op, h(parent), NO_RANK, tag, NO_RANK, pc, frame);
    rc = real();
  }
  if (rc == MPI_SUCCESS) created(naming, parent, *out, op, tag < 0 ? 0 : tag);
  return rc;
}


WRAPPER(Comm_dup)(MPI_Comm comm, MPI_Comm* out) {
  // A dup is named from its parent alone; the split-like calls below use Naming::Partition.
  return making(OP_Comm_dup, comm, Naming::Parent, out, CALLER, [&] { return PMPI_Comm_dup(comm, out); });
}

WRAPPER(Comm_dup_with_info)(MPI_Comm comm, MPI_Info info, MPI_Comm* out) {
  return making(OP_Comm_dup_with_info, comm, Naming::Parent, out, CALLER, [&] { return PMPI_Comm_dup_with_info(comm, info, out); });
}

WRAPPER(Comm_idup)(MPI_Comm comm, MPI_Comm* out, MPI_Request* req) {
  // Not watched. The child may be used only after the request completes, so it is only reserved
  // here and named in idups_completed.
  Counted c(OP_Comm_idup);
  int rc = PMPI_Comm_idup(comm, out, req);
  if (rc == MPI_SUCCESS) {
    c.note(req, NO_RANK, NO_TAG, comm, NO_RANK);
    idup_started(comm, out, *req);
  }
  return rc;
}

WRAPPER(Comm_split)(MPI_Comm comm, int color, int key, MPI_Comm* out) {
  // The color and key do not go into the name.
  return making(OP_Comm_split, comm, Naming::Partition, out, CALLER, [&] { return PMPI_Comm_split(comm, color, key, out); });
}

WRAPPER(Comm_split_type)(MPI_Comm comm, int type, int key, MPI_Info info, MPI_Comm* out) {
  return making(OP_Comm_split_type, comm, Naming::Partition, out, CALLER, [&] { return PMPI_Comm_split_type(comm, type, key, info, out); });
}

WRAPPER(Comm_create)(MPI_Comm comm, MPI_Group group, MPI_Comm* out) {
  return making(OP_Comm_create, comm, Naming::Partition, out, CALLER, [&] { return PMPI_Comm_create(comm, group, out); });
}

WRAPPER(Comm_create_group)(MPI_Comm comm, MPI_Group group, int tag, MPI_Comm* out) {
  // The converted tag is both watched and passed on to the naming.
  return making(OP_Comm_create_group, comm, Naming::Group, out, CALLER, [&] { return PMPI_Comm_create_group(comm, group, tag, out); }, tag_of(tag));
}

WRAPPER(Cart_create)(MPI_Comm comm, int ndims, const int dims[], const int periods[], int reorder, MPI_Comm* out) {
  return making(OP_Cart_create, comm, Naming::Parent, out, CALLER, [&] { return PMPI_Cart_create(comm, ndims, dims, periods, reorder, out); });
}

WRAPPER(Cart_sub)(MPI_Comm comm, const int remain[], MPI_Comm* out) {
  return making(OP_Cart_sub, comm, Naming::Partition, out, CALLER, [&] { return PMPI_Cart_sub(comm, remain, out); });
}

WRAPPER(Graph_create)(MPI_Comm comm, int nnodes, const int index[], const int edges[], int reorder, MPI_Comm* out) {
  return making(OP_Graph_create, comm, Naming::Parent, out, CALLER, [&] { return PMPI_Graph_create(comm, nnodes, index, edges, reorder, out); });
}

WRAPPER(Dist_graph_create)(MPI_Comm comm, int n, const int sources[], const int degrees[], const int destinations[],
                           const int weights[], MPI_Info info, int reorder, MPI_Comm* out) {
  return making(OP_Dist_graph_create, comm, Naming::Parent, out, CALLER, [&] { return PMPI_Dist_graph_create(comm, n, sources, degrees, destinations, weights, info, reorder, out); });
}

WRAPPER(Dist_graph_create_adjacent)(MPI_Comm comm, int indegree, const int sources[], const int sourceweights[],
                                    int outdegree, const int destinations[], const int destweights[], MPI_Info info,
                                    int reorder, MPI_Comm* out) {
  return making(OP_Dist_graph_create_adjacent, comm, Naming::Parent, out, CALLER, [&] { return PMPI_Dist_graph_create_adjacent(comm, indegree, sources, sourceweights, outdegree, destinations,
                                         destweights, info, reorder, out); });
}

WRAPPER(Intercomm_create)(MPI_Comm local, int local_leader, MPI_Comm peer, int remote_leader, int tag,
                          MPI_Comm* out) {
  int rc;
  {
    // Watched on the local communicator, with its leader as root. The child is named from the peer
    // communicator with two groups and the user's tag unchanged.
    Blocking b(OP_Intercomm_create, h(local), NO_RANK, tag_of(tag), root_of(local_leader), CALLER);
    rc = PMPI_Intercomm_create(local, local_leader, peer, remote_leader, tag, out);
  }
  if (rc == MPI_SUCCESS) created(Naming::TwoGroups, peer, *out, OP_Intercomm_create, tag);
  return rc;
}

WRAPPER(Intercomm_merge)(MPI_Comm inter, int high, MPI_Comm* out) {
  return making(OP_Intercomm_merge, inter, Naming::Parent, out, CALLER, [&] { return PMPI_Intercomm_merge(inter, high, out); });
}

WRAPPER(Comm_free)(MPI_Comm* comm) {
  Counted c(OP_Comm_free);
  // Taken before the call, which sets *comm to MPI_COMM_NULL.
  MPI_Comm before = comm ? *comm : MPI_COMM_NULL;
  int rc = PMPI_Comm_free(comm);
  if (rc == MPI_SUCCESS) freed(before);
  return rc;
}

WRAPPER(Comm_disconnect)(MPI_Comm* comm) {
  MPI_Comm before = comm ? *comm : MPI_COMM_NULL;
  int rc;
  {
    // Disconnect waits for pending communication, so it is watched.
    Blocking b(OP_Comm_disconnect, h(before), NO_RANK, NO_TAG, NO_RANK, CALLER);
    rc = PMPI_Comm_disconnect(comm);
  }
  if (rc == MPI_SUCCESS) freed(before);
  return rc;
}

WRAPPER(Comm_get_parent)(MPI_Comm* parent) {
  Counted c(OP_Comm_get_parent);
  int rc = PMPI_Comm_get_parent(parent);
  // The same name on every child; the parents name their side by the spawning call.
  if (rc == MPI_SUCCESS && *parent != MPI_COMM_NULL && g_active.load() && !g_comms.find(h(*parent)))
    g_comms.named(h(*parent), "parent", {});
  return rc;
}

WRAPPER(Comm_spawn)(const char* command, char* argv[], int maxprocs, MPI_Info info, int root, MPI_Comm comm,
                    MPI_Comm* inter, int errcodes[]) {
  int rc;
  {
    Blocking b(OP_Comm_spawn, h(comm), NO_RANK, NO_TAG, root_of(root), CALLER);
    rc = PMPI_Comm_spawn(command, argv, maxprocs, info, root, comm, inter, errcodes);
  }
  // The children's world is not ours: their world ranks mean nothing here, so no members.
  if (rc == MPI_SUCCESS && g_active.load()) g_comms.created(Naming::Parent, h(comm), h(*inter), {});
  return rc;
}

// Accept and connect are watched with their root, and the new intercommunicator is registered
// without members, as after a spawn.
#define CONNECT(name)                                                                                    \
  WRAPPER(name)(const char* port, MPI_Info info, int root, MPI_Comm comm, MPI_Comm* inter) {             \
    int rc;                                                                                              \
    {                                                                                                    \
      Blocking b(OP_##name, h(comm), NO_RANK, NO_TAG, root_of(root), CALLER);                            \
      rc = PMPI_##name(port, info, root, comm, inter);                                                   \
    }                                                                                                    \
    if (rc == MPI_SUCCESS && g_active.load()) g_comms.created(Naming::Parent, h(comm), h(*inter), {});   \
    return rc;                                                                                           \
  }
CONNECT(Comm_accept)
CONNECT(Comm_connect)

// ---------------------------------------------------------------- one-sided

#define WIN_MAKE(name, params, args, comm)                               \
  WRAPPER(name) params {                                                 \
    Blocking b(OP_##name, h(comm), NO_RANK, NO_TAG, NO_RANK, CALLER);    \
    return PMPI_##name args;                                             \
  }
WIN_MAKE(Win_create, (void* base, MPI_Aint size, int unit, MPI_Info info, MPI_Comm comm, MPI_Win* win),
         (base, size, unit, info, comm, win), comm)
WIN_MAKE(Win_allocate, (MPI_Aint size, int unit, MPI_Info info, MPI_Comm comm, void* base, MPI_Win* win),
         (size, unit, info, comm, base, win), comm)
WIN_MAKE(Win_allocate_shared, (MPI_Aint size, int unit, MPI_Info info, MPI_Comm comm, void* base, MPI_Win* win),
         (size, unit, info, comm, base, win), comm)
WIN_MAKE(Win_create_dynamic, (MPI_Info info, MPI_Comm comm, MPI_Win* win), (info, comm, win), comm)

#define WIN_SYNC(name, params, args, target)                           \
  WRAPPER(name) params {                                               \
    Blocking b(OP_##name, 0, target, NO_TAG, NO_RANK, CALLER);         \
    return PMPI_##name args;                                           \
  }
WIN_SYNC(Win_free, (MPI_Win * win), (win), NO_RANK)
WIN_SYNC(Win_fence, (int assert_, MPI_Win win), (assert_, win), NO_RANK)
WIN_SYNC(Win_lock, (int type, int rank, int assert_, MPI_Win win), (type, rank, assert_, win), peer_of(rank))
WIN_SYNC(Win_unlock, (int rank, MPI_Win win), (rank, win), peer_of(rank))
WIN_SYNC(Win_lock_all, (int assert_, MPI_Win win), (assert_, win), NO_RANK)
WIN_SYNC(Win_unlock_all, (MPI_Win win), (win), NO_RANK)
WIN_SYNC(Win_start, (MPI_Group group, int assert_, MPI_Win win), (group, assert_, win), NO_RANK)
WIN_SYNC(Win_complete, (MPI_Win win), (win), NO_RANK)
WIN_SYNC(Win_post, (MPI_Group group, int assert_, MPI_Win win), (group, assert_, win), NO_RANK)
WIN_SYNC(Win_wait, (MPI_Win win), (win), NO_RANK)
WIN_SYNC(Win_flush, (int rank, MPI_Win win), (rank, win), peer_of(rank))
WIN_SYNC(Win_flush_all, (MPI_Win win), (win), NO_RANK)
WIN_SYNC(Win_flush_local, (int rank, MPI_Win win), (rank, win), peer_of(rank))
WIN_SYNC(Win_flush_local_all, (MPI_Win win), (win), NO_RANK)

// ---------------------------------------------------------------- collective file operations

WRAPPER(File_open)(MPI_Comm comm, const char* name, int mode, MPI_Info info, MPI_File* fh) {
  // Collective over comm, so that communicator is recorded.
  Blocking b(OP_File_open, h(comm), NO_RANK, NO_TAG, NO_RANK, CALLER);
  return PMPI_File_open(comm, name, mode, info, fh);
}

// A file handle does not show its communicator, so these are watched with handle 0.
#define FILE_SYNC(name, params, args)                                  \
  WRAPPER(name) params {                                               \
    Blocking b(OP_##name, 0, NO_RANK, NO_TAG, NO_RANK, CALLER);        \
    return PMPI_##name args;                                           \
  }
FILE_SYNC(File_close, (MPI_File * fh), (fh))
FILE_SYNC(File_set_view,
          (MPI_File fh, MPI_Offset disp, MPI_Datatype etype, MPI_Datatype filetype, const char* rep, MPI_Info info),
          (fh, disp, etype, filetype, rep, info))
FILE_SYNC(File_set_size, (MPI_File fh, MPI_Offset size), (fh, size))
FILE_SYNC(File_preallocate, (MPI_File fh, MPI_Offset size), (fh, size))
FILE_SYNC(File_sync, (MPI_File fh), (fh))
FILE_SYNC(File_read_all, (MPI_File fh, void* buf, int count, MPI_Datatype type, MPI_Status* status),
          (fh, buf, count, type, status))
FILE_SYNC(File_write_all, (MPI_File fh, const void* buf, int count, MPI_Datatype type, MPI_Status* status),
          (fh, buf, count, type, status))
FILE_SYNC(File_read_at_all,
          (MPI_File fh, MPI_Offset at, void* buf, int count, MPI_Datatype type, MPI_Status* status),
          (fh, at, buf, count, type, status))
FILE_SYNC(File_write_at_all,
          (MPI_File fh, MPI_Offset at, const void* buf, int count, MPI_Datatype type, MPI_Status* status),
          (fh, at, buf, count, type, status))
FILE_SYNC(File_read_ordered, (MPI_File fh, void* buf, int count, MPI_Datatype type, MPI_Status* status),
          (fh, buf, count, type, status))
FILE_SYNC(File_write_ordered, (MPI_File fh, const void* buf, int count, MPI_Datatype type, MPI_Status* status),
          (fh, buf, count, type, status))

// ---------------------------------------------------------------- datatypes

WRAPPER(Type_free)(MPI_Datatype* type) {
  // The generation moves whatever the call returns, invalidating every thread's cached size on its
  // next use.
  Counted c(OP_Type_free);
  int rc = PMPI_Type_free(type);
  // A freed handle may come back for another type: every thread's cached size is stale.
  g_type_generation.fetch_add(1, std::memory_order_relaxed);
  return rc;
}

// ---------------------------------------------------------------- Fortran (Open MPI)
// Open MPI's Fortran bindings call PMPI_* directly, so the C wrappers never see a Fortran call:
// these take the Fortran names (through the front) and call the real binding. MPICH's bindings
// call MPI_*, which the C wrappers see already; its Fortran names go straight to the real ones.
// A binding takes only pointers (and the hidden lengths of strings after them): a wrapper takes
// sixteen and hands all on, whatever the call uses.
#ifdef OPEN_MPI
namespace {

// Sixteen untyped pointers cover the longest binding plus its hidden string lengths, and all are
// handed on unchanged.
#define FARGS                                                                                              \
  void *a0, void *a1, void *a2, void *a3, void *a4, void *a5, void *a6, void *a7, void *a8, void *a9, void *a10, \
      void *a11, void *a12, void *a13, void *a14, void *a15
#define FPASS a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15
using FortranCall = void (*)(FARGS);
// Filled by vostra_backend_init from lookup; a null entry leaves that Fortran name without a
// wrapper.
FortranCall g_fortran_real[OP_COUNT];

// Handle conversion from Fortran is a table lookup that never raises an MPI error.
MPI_Comm f_comm(void* arg) { return PMPI_Comm_f2c(*static_cast<MPI_Fint*>(arg)); }
// Fortran integers, including ierr, are read as MPI_Fint through the pointer the binding received.
int f_int(void* arg) { return *static_cast<MPI_Fint*>(arg); }

// Every call from its row of calls.def: one that can wait is watched with the communicator, peer,
// tag and root at the row's positions, and a communicator it makes is registered; one that
// returns at once is counted.
template <Op OP>
void fortran_call(FARGS) {
  // A call that does not block reads none of its arguments and is only counted.
  constexpr CallFacts f = CALLS[OP];
  if constexpr (!f.blocks()) {
    Counted c(OP);
    g_fortran_real[OP](FPASS);
  } else {
    void* args[16] = {FPASS};
    // Handles are converted before the real call, since a call may change the Fortran handle it
    // was given. Without a parent position, the parent is the communicator the call runs on.
    MPI_Comm comm = f.comm == NO_ARG ? MPI_COMM_NULL : f_comm(args[f.comm]);
    MPI_Comm parent = f.parent == NO_ARG ? comm : f_comm(args[f.parent]);
    {
      Blocking b(OP, f.comm == NO_ARG ? 0 : h(comm), f.peer == NO_ARG ? NO_RANK : peer_of(f_int(args[f.peer])),
                 f.tag == NO_ARG ? NO_TAG : tag_of(f_int(args[f.tag])),
                 f.root == NO_ARG ? NO_RANK : root_of(f_int(args[f.root])), CALLER);
      // Calls the real Fortran binding with all sixteen arguments as received.
      g_fortran_real[OP](FPASS);
    }
    // ierr follows the arguments.
    if constexpr (f.made != NO_ARG && f.naming != Naming::None)
      if (f_int(args[f.args]) == MPI_SUCCESS)
        created(f.naming, parent, f_comm(args[f.made]), OP, f.tag == NO_ARG ? 0 : f_int(args[f.tag]));
  }
}

// MPI_INIT takes only ierr, so a0 is read after the call.
void fortran_init(FARGS) {
  start_sender();
  {
    Blocking b(OP_Init, 0, NO_RANK, NO_TAG, NO_RANK, CALLER);
    g_fortran_real[OP_Init](FPASS);
  }
  if (f_int(a0) == MPI_SUCCESS) after_init();
}

void fortran_init_thread(FARGS) {
  start_sender();
  {
    Blocking b(OP_Init_thread, 0, NO_RANK, NO_TAG, NO_RANK, CALLER);
    g_fortran_real[OP_Init_thread](FPASS);
  }
  // MPI_INIT_THREAD takes required, provided and ierr, so ierr is a2.
  if (f_int(a2) == MPI_SUCCESS) after_init();
}

void fortran_finalize(FARGS) {
  {
    Blocking b(OP_Finalize, h(MPI_COMM_WORLD), NO_RANK, NO_TAG, NO_RANK, CALLER);
    g_fortran_real[OP_Finalize](FPASS);
  }
  finish_sender();
}

// a0 is converted before the call, which resets the Fortran handle; ierr is a1.
void fortran_comm_free(FARGS) {
  Counted c(OP_Comm_free);
  MPI_Comm before = f_comm(a0);
  g_fortran_real[OP_Comm_free](FPASS);
  if (f_int(a1) == MPI_SUCCESS) freed(before);
}

void fortran_comm_disconnect(FARGS) {
  MPI_Comm before = f_comm(a0);
  {
    Blocking b(OP_Comm_disconnect, h(before), NO_RANK, NO_TAG, NO_RANK, CALLER);
    g_fortran_real[OP_Comm_disconnect](FPASS);
  }
  if (f_int(a1) == MPI_SUCCESS) freed(before);
}

// Every row first gets the generic wrapper; the five entries that follow are then replaced with
// their own handlers.
void fill_fortran(void* table[OP_COUNT]) {
#define VOSTRA_CALL(name, ...) table[OP_##name] = reinterpret_cast<void*>(&fortran_call<OP_##name>);
#include "calls.def"
#undef VOSTRA_CALL
  // Those that start or end the library, or forget a communicator.
  table[OP_Init] = reinterpret_cast<void*>(&fortran_init);
  table[OP_Init_thread] = reinterpret_cast<void*>(&fortran_init_thread);
  table[OP_Finalize] = reinterpret_cast<void*>(&fortran_finalize);
  table[OP_Comm_free] = reinterpret_cast<void*>(&fortran_comm_free);
  table[OP_Comm_disconnect] = reinterpret_cast<void*>(&fortran_comm_disconnect);
}

}  // namespace
#endif

// ---------------------------------------------------------------- the table the front takes

extern "C" __attribute__((visibility("default"))) const BackendTable* vostra_backend_init(void* (*lookup)(const char*)) {
  // Static, so the front receives one table whose address stays valid. A weak PMPI_* that did not
  // resolve is null, and its entry stays null.
  static BackendTable table{};
  // A wrapper only where the MPI has the real call.
#define VOSTRA_CALL(name, ...) table.c[OP_##name] = PMPI_##name ? reinterpret_cast<void*>(&w_##name) : nullptr;
#include "calls.def"
#undef VOSTRA_CALL
#ifdef OPEN_MPI
  static const char* const fortran_names[OP_COUNT] = {
#define VOSTRA_FORTRAN(name, lower, upper) #lower "_",
#include "fortran.def"
#undef VOSTRA_FORTRAN
  };
  fill_fortran(table.fortran);
  for (int op = 0; op < OP_COUNT; ++op) {
    // A Fortran name the lookup does not find clears its table entry, so the front keeps the real
    // binding for it.
    g_fortran_real[op] = reinterpret_cast<FortranCall>(lookup(fortran_names[op]));
    if (!g_fortran_real[op]) table.fortran[op] = nullptr;
  }
#else
  (void)lookup;
#endif
  return &table;
}
