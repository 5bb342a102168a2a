// The intercepted calls of calls.def as C++: their operation numbers, shared by the front, the
// wrappers and the sender, and each call's facts (kind and argument positions), which the wrappers'
// Fortran rows and the hang diagnosis's call model are made from.
#pragma once

#include <cstdint>
#include <string_view>

namespace vostra {

enum Op : std::uint16_t {
#define VOSTRA_CALL(name, ...) OP_##name,
#include "calls.def"
#undef VOSTRA_CALL
  OP_COUNT
};

// How a call completes, as the hang diagnosis models it. A kind with a request position is the
// nonblocking form: it returns at once and a Wait* or Test* completes its request.
enum class CallKind : std::uint8_t {
  Local,       // returns at once: counted only
  Init,        // MPI_Init*: every rank of the job together
  Finalize,
  Send,        // to one peer
  Recv,        // from one peer or any (also the probes that wait)
  Sendrecv,    // both, with the peer it receives from
  Wait,        // completes the requests it is given
  Test,        // looks at them and returns
  Collective,  // every member of its communicator takes part
  Rooted,      // the same, with a root
  Partial,     // waits for a part of the group that the records don't name: neighbourhoods, new
               // groups, intercommunicators, one-sided epochs
};

// How every member of a new communicator arrives at the same id (comm_registry).
enum class Naming : std::uint8_t {
  None,         // the call makes no communicator of known members
  Parent,       // collective over the parent, one child for all: "<parent>.<n>"
  Partition,    // collective over the parent, disjoint children: "<parent>.<n>@<lowest world rank>"
  Group,        // collective over the new group only: "g<hash of members and tag>.<n>"
  TwoGroups,    // collective over two groups (an intercommunicator): "x<hash of both groups and tag>.<n>"
};

inline constexpr int NO_ARG = -1;

// One row of calls.def. Positions are of the C arguments, from 0; NO_ARG where none.
struct CallFacts {
  std::string_view name;  // "MPI_Send"
  CallKind kind;
  int args;  // C arguments; the Fortran binding's ierr follows them
  int comm, peer, tag, root, request, made, parent;
  Naming naming;

  // Waits in the call itself (rather than returning and leaving a request).
  constexpr bool blocks() const {
    if (kind == CallKind::Local || kind == CallKind::Test) return false;
    return kind == CallKind::Wait || request == NO_ARG;
  }
};

#pragma push_macro("_")
#undef _
#define _ NO_ARG
inline constexpr CallFacts CALLS[OP_COUNT] = {
#define VOSTRA_CALL(name, kind, args, comm, peer, tag, root, request, made, parent, naming) \
  {"MPI_" #name, CallKind::kind, args, comm, peer, tag, root, request, made, parent, Naming::naming},
#include "calls.def"
#undef VOSTRA_CALL
};
#pragma pop_macro("_")

// The row of an intercepted call by its name ("MPI_Bcast"), or none.
constexpr const CallFacts* find_call(std::string_view name) {
  for (const CallFacts& f : CALLS)
    if (f.name == name) return &f;
  return nullptr;
}

// What a backend (the wrappers compiled for one MPI family) gives the front: where each slot of
// its jump table goes. Null where the MPI lacks the call, or where the C wrapper already sees the
// Fortran call (MPICH's Fortran bindings call MPI_*, Open MPI's call PMPI_*).
struct BackendTable {
  void* c[OP_COUNT];
  void* fortran[OP_COUNT];
};
// The backend's entry: `lookup` finds a real symbol past the front (the real Fortran functions).
using BackendInit = const BackendTable* (*)(void* (*lookup)(const char* name));

}  // namespace vostra
