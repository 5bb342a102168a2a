// What the wrappers record on the user's threads and the sender thread reads: one slot per thread
// (counters, the blocking call in progress, the requests it made), the coarse clock and the queue of
// event traces. No MPI here: handles are integers. Each slot is written by its own thread only.
#pragma once

#include "calls.h"
#include "comm_registry.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace vostra {

extern const char* const OP_NAMES[OP_COUNT];  // "MPI_Send", ...

constexpr int NO_RANK = -3;      // no peer or root in this call
constexpr int ANY_RANK = -1;     // MPI_ANY_SOURCE, as the wrappers store it
constexpr int ANY_TAG = -1;      // MPI_ANY_TAG, as the wrappers store it
constexpr int NO_TAG = -4;

// A single writer needs no read-modify-write: a plain load and store.
inline void bump(std::atomic<std::uint64_t>& counter, std::uint64_t by) {
  counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

// What a request is, remembered where it was made, so a wait on it can be named.
struct RequestNote {
  std::atomic<std::uint64_t> handle{0};
  std::atomic<std::uint16_t> op{0};
  std::atomic<int> peer{NO_RANK}, tag{NO_TAG}, root{NO_RANK};
  std::atomic<std::uint64_t> comm{0};
};

enum class WaitKind : std::uint8_t { None, One, All, Any, Some };

struct alignas(64) ThreadSlot {
  // ---- the blocking call in progress; a seqlock: odd while a call is in progress ----
  std::atomic<std::uint64_t> seq{0};
  std::atomic<std::uint16_t> op{0};
  std::atomic<std::uint8_t> wait_kind{0};
  std::atomic<bool> fortran_requests{false};
  std::atomic<int> peer{NO_RANK}, tag{NO_TAG}, root{NO_RANK};
  std::atomic<std::uint64_t> comm{0};
  std::atomic<std::uint64_t> start_ns{0};    // from the coarse clock
  std::atomic<std::uint64_t> caller_pc{0};   // return address into the caller of the MPI call
  std::atomic<std::uint64_t> caller_frame{0};  // the wrapper's frame: saved frame pointer, then the return address
  std::atomic<std::uint64_t> requests{0};    // address of the caller's request array (Wait*, Test*)
  std::atomic<int> request_count{0};

  // ---- a run of Test* calls on the same requests ----
  std::atomic<std::uint64_t> test_seq{0};    // odd while a run is open
  std::atomic<std::uint16_t> test_op{0};
  std::atomic<std::uint64_t> test_requests{0};
  std::atomic<int> test_count{0};
  std::atomic<std::uint64_t> test_first_request{0};
  std::atomic<std::uint64_t> test_start_ns{0}, test_last_ns{0};
  std::atomic<std::uint64_t> test_pc{0}, test_frame{0};

  std::atomic<int> tid{0};
  std::atomic<bool> in_use{false};

  // ---- counters of the thread's calls, on lines of their own ----
  alignas(64) std::atomic<std::uint64_t> calls[OP_COUNT];
  std::atomic<std::uint64_t> bytes[OP_COUNT];

  static constexpr unsigned NOTES = 128;
  alignas(64) RequestNote notes[NOTES];
  std::atomic<std::uint32_t> next_note{0};

  void note_request(std::uint64_t handle, Op made_by, int peer_rank, int tag_value, std::uint64_t comm_handle,
                    int root_rank) {
    std::uint32_t i = next_note.load(std::memory_order_relaxed);
    RequestNote& n = notes[i % NOTES];
    n.handle.store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    n.op.store(made_by, std::memory_order_relaxed);
    n.peer.store(peer_rank, std::memory_order_relaxed);
    n.tag.store(tag_value, std::memory_order_relaxed);
    n.root.store(root_rank, std::memory_order_relaxed);
    n.comm.store(comm_handle, std::memory_order_relaxed);
    n.handle.store(handle, std::memory_order_release);
    next_note.store(i + 1, std::memory_order_relaxed);
  }
};

constexpr int MAX_THREADS = 256;
extern ThreadSlot g_slots[MAX_THREADS];
extern ThreadSlot g_overflow_slot;  // threads beyond MAX_THREADS: counted, never reported
extern std::atomic<int> g_slots_used;

// The calling thread's slot. __thread, not thread_local: a plain pointer needs no initialisation
// wrapper, and initial-exec (the library is preloaded) makes it one load from the thread pointer.
extern __thread ThreadSlot* t_slot __attribute__((tls_model("initial-exec")));
ThreadSlot* claim_slot();  // on a thread's first call; given back when the thread ends
__attribute__((always_inline)) inline ThreadSlot* my_slot() {
  ThreadSlot* s = t_slot;
  if (__builtin_expect(s == nullptr, 0)) s = claim_slot();
  return s;
}

// Advanced by the sender thread on each pass: entry times cost a load, not a clock read.
extern std::atomic<std::uint64_t> g_coarse_ns;
std::uint64_t monotonic_ns();
// Reads `size` bytes of this process at `address`; false where nothing is mapped (never faults).
bool read_memory(std::uint64_t address, void* out, std::size_t size);

// Event traces (comm_create, comm_free...) waiting for the sender thread; rare, so a lock is fine.
class EventQueue {
 public:
  static constexpr std::size_t CAPACITY = 4096;
  void push(std::string text);
  std::deque<std::string> take();
  void put_back(std::deque<std::string> unsent);  // in front, in order; beyond CAPACITY the oldest are dropped
  std::uint64_t take_dropped();

 private:
  std::mutex mutex_;
  std::deque<std::string> texts_;
  std::uint64_t dropped_ = 0;
};
extern EventQueue g_events;
extern CommRegistry g_comms;

}  // namespace vostra
