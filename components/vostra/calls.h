// The operation number of every intercepted call (calls.def), shared by the front, the wrappers and
// the sender.
#pragma once

#include <cstdint>

namespace vostra {

enum Op : std::uint16_t {
#define VOSTRA_CALL(name) OP_##name,
#include "calls.def"
#undef VOSTRA_CALL
  OP_COUNT
};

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
