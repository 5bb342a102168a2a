// The stack of a thread blocked in an MPI call, read by the sender thread from what the wrapper
// stored at entry (the caller's return address and the wrapper's frame): unwound with libdw over
// reads of this process's own memory that cannot fault, and symbolised from the debug information
// on this machine. No signal, no ptrace, no network.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vostra {

constexpr std::size_t MAX_FRAMES = 32;

// Innermost first, starting at the caller of the MPI call (frames inside the MPI libraries, such
// as a Fortran binding, are skipped): "function (file:line)", or "module+0xoffset".
std::vector<std::string> read_stack(int tid, std::uint64_t caller_pc, std::uint64_t wrapper_frame);

}  // namespace vostra
