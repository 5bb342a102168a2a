// The table of intercepted calls (calls.def): its Fortran names follow it, and each row says what
// its kind needs. The rows' positions are checked against mpi.h where the wrappers are built.
#include "calls.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

using vostra::CallKind;
using vostra::CALLS;
using vostra::NO_ARG;

// Each byte goes through unsigned char so that bytes above 127 reach the <cctype> function as a
// valid non-negative value.
std::string cased(std::string_view text, int (*to)(int)) {
  std::string out;
  for (char c : text) out += static_cast<char>(to(static_cast<unsigned char>(c)));
  return out;
}

// Each fortran.def row becomes a Row whose name gets the "MPI_" prefix. The rows are compared with
// CALLS position by position, so both tables must list the same calls in the same order. Example:
// a row named MPI_Send would need lower "mpi_send" and upper "MPI_SEND".
TEST(Calls, FortranNamesFollowTheTable) {
  struct Row {
    std::string_view name, lower, upper;
  };
  const Row fortran[] = {
#define VOSTRA_FORTRAN(name, lower, upper) {"MPI_" #name, #lower, #upper},
#include "fortran.def"
#undef VOSTRA_FORTRAN
  };
  ASSERT_EQ(std::size(fortran), std::size(CALLS));
  for (std::size_t i = 0; i < std::size(CALLS); ++i) {
    EXPECT_EQ(fortran[i].name, CALLS[i].name);
    EXPECT_EQ(fortran[i].lower, cased(CALLS[i].name, ::tolower));
    EXPECT_EQ(fortran[i].upper, cased(CALLS[i].name, ::toupper));
  }
}

TEST(Calls, EachRowHasWhatItsKindNeeds) {
  for (const auto& f : CALLS) {
    SCOPED_TRACE(std::string(f.name));
    EXPECT_EQ(vostra::find_call(f.name), &f);
    // Every argument position is either NO_ARG or an index below the call's argument count.
    for (int at : {f.comm, f.peer, f.tag, f.root, f.request, f.made, f.parent}) {
      EXPECT_GE(at, NO_ARG);
      EXPECT_LT(at, f.args);
    }
    bool p2p = f.kind == CallKind::Send || f.kind == CallKind::Recv || f.kind == CallKind::Sendrecv;
    // MPI_Mrecv and MPI_Imrecv name their message, not a peer.
    if (p2p && !f.name.ends_with("Mrecv") && !f.name.ends_with("Imrecv")) {
      EXPECT_NE(f.comm, NO_ARG);
      EXPECT_NE(f.peer, NO_ARG);
      EXPECT_NE(f.tag, NO_ARG);
    }
    // Rooted exactly when the call has a root and isn't Partial, so a Partial call may carry a
    // root without counting as Rooted.
    EXPECT_EQ(f.kind == CallKind::Rooted, f.root != NO_ARG && f.kind != CallKind::Partial);
    if (f.kind == CallKind::Wait || f.kind == CallKind::Test) {
      EXPECT_NE(f.request, NO_ARG);
    }
    // Wait calls always block; any other call blocks unless it is Local or Test or takes a request
    // argument.
    EXPECT_EQ(f.blocks(), f.kind == CallKind::Wait ||
                              (f.kind != CallKind::Local && f.kind != CallKind::Test && f.request == NO_ARG));
    EXPECT_EQ(f.made != NO_ARG, f.naming != vostra::Naming::None);
    EXPECT_EQ(f.made != NO_ARG, f.parent != NO_ARG);
  }
  // Lookups fail for a name outside the table and for a bare name without its "MPI_" prefix.
  EXPECT_EQ(vostra::find_call("MPI_File_set_info"), nullptr);
  EXPECT_EQ(vostra::find_call("Bcast"), nullptr);
}

}  // namespace
