/*
 * Holds the process-wide slot table, event queue and communicator registry, and gives each thread
 * a slot on its first recorded call. Freed slots below the high-water mark are reused first, then
 * the mark grows, and past MAX_THREADS every further thread shares the overflow slot. A
 * thread-local owner gives the slot back when the thread exits. The sender takes the queued event
 * traces and puts back the ones it could not send.
 */
#include "thread_state.h"

#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <utility>

namespace vostra {

// One "MPI_" name per VOSTRA_CALL entry, in the order calls.def lists them.
const char* const OP_NAMES[OP_COUNT] = {
#define VOSTRA_CALL(name, ...) "MPI_" #name,
#include "calls.def"
#undef VOSTRA_CALL
};

ThreadSlot g_slots[MAX_THREADS];
ThreadSlot g_overflow_slot;
std::atomic<int> g_slots_used{0};
std::atomic<std::uint64_t> g_coarse_ns{0};
EventQueue g_events;
CommRegistry g_comms;

__thread ThreadSlot* t_slot = nullptr;

namespace {
// Gives the thread's slot back when the thread ends; its counters stay, the next thread adds to them.
struct SlotOwner {
  ThreadSlot* slot = nullptr;
  ~SlotOwner() {
    if (slot && slot != &g_overflow_slot) slot->in_use.store(false, std::memory_order_release);
    t_slot = &g_overflow_slot;  // calls made by later destructors of this thread are still counted
  }
};
// Its destructor runs at thread exit, which is what frees the slot.
__attribute__((tls_model("initial-exec"))) thread_local SlotOwner t_owner;

}  // namespace

ThreadSlot* claim_slot() {
  ThreadSlot* slot = nullptr;
  int used = g_slots_used.load(std::memory_order_acquire);
  // A compare-and-swap from false claims a released slot, so two threads can never take the same
  // one.
  for (int i = 0; i < used && !slot; ++i) {
    bool free = false;
    if (g_slots[i].in_use.compare_exchange_strong(free, true, std::memory_order_acq_rel)) slot = &g_slots[i];
  }
  // If another thread wins the slot at the mark, the mark is read again and the next index is
  // tried.
  while (!slot) {
    used = g_slots_used.load(std::memory_order_acquire);
    if (used >= MAX_THREADS) {
      slot = &g_overflow_slot;
      break;
    }
    bool free = false;
    if (g_slots[used].in_use.compare_exchange_strong(free, true, std::memory_order_acq_rel)) {
      slot = &g_slots[used];
      int expected = used;
      // Publish the new high-water mark; another thread may have moved it already.
      while (expected < used + 1 && !g_slots_used.compare_exchange_weak(expected, used + 1)) {
      }
    }
  }
  // Stored on every claim, because a reused slot still holds the tid of an earlier thread.
  slot->tid.store(static_cast<int>(::syscall(SYS_gettid)), std::memory_order_relaxed);
  t_owner.slot = slot;
  t_slot = slot;
  return slot;
}

std::uint64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

bool read_memory(std::uint64_t address, void* out, std::size_t size) {
  iovec local{out, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  // An unmapped address makes the call fail instead of raising a fault; a short read counts as
  // failure too.
  return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

void EventQueue::push(std::string text) {
  std::lock_guard lock(mutex_);
  if (texts_.size() >= CAPACITY) {
    texts_.pop_front();
    ++dropped_;
  }
  texts_.push_back(std::move(text));
}

std::deque<std::string> EventQueue::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(texts_, {});
}

void EventQueue::put_back(std::deque<std::string> unsent) {
  std::lock_guard lock(mutex_);
  // Unsent traces go ahead of those pushed since take; 4000 unsent plus 200 new drops the 104
  // oldest.
  for (auto& t : texts_) unsent.push_back(std::move(t));
  while (unsent.size() > CAPACITY) {
    unsent.pop_front();
    ++dropped_;
  }
  texts_ = std::move(unsent);
}

std::uint64_t EventQueue::take_dropped() {
  std::lock_guard lock(mutex_);
  // Resets the count, so each loss is reported once.
  return std::exchange(dropped_, 0);
}

}  // namespace vostra
