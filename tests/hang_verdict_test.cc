// The hang diagnosis: a table of wait-for graphs made from the library's deadlock texts (parsed
// as the local master parses them), and the reading of records' values it rests on.
#include "deadlock_texts.h"
#include "hang_verdict.h"
#include "trace_codec.h"
#include "trace_record.h"

#include <gtest/gtest.h>

namespace {

// Goes through the same parse as the local master, then decode_record turns the fields into a
// HangRecord with its values decoded; the last test relies on this for an encoded frame.
HangRecord record_of(const std::string& text) { return decode_record(parse_trace(text)); }

// One letter per world rank:
//   B its reported calls are all it does in MPI (inmpi = their number)
//   t like B, but another of its threads is known to call MPI
//   P like B, and its workload is stopped in the debugger
//   C computing: activity arrives, no thread in MPI    I in an MPI call that isn't reported
//   F finished   G gone (no activity any more)   S heard from, but no activity record   M missing
JobState job_of(const std::string& states, const std::vector<HangRecord>& reports) {
  // Builds the job the diagnosis sees from one letter per rank, so that inmpi and the thread set
  // agree with the reports given for that rank; world counts every letter, so an M rank is part of
  // the world but gets no entry in ranks.
  JobState job;
  job.world = static_cast<int>(states.size());
  for (int rank = 0; rank < static_cast<int>(states.size()); ++rank) {
    char c = states[rank];
    if (c == 'M') continue;
    RankState& s = job.ranks[rank];
    int calls = 0;
    // Reports are matched to a rank by their rank field as decimal text, so a report only counts
    // for the letter at the same position.
    for (auto& r : reports)
      if (r.at("rank") == std::to_string(rank)) {
        ++calls;
        // The thread is the single character after the first dot of the id, so "0.1.1" gives "1".
        s.threads.insert(r.at("id").substr(r.at("id").find('.') + 1, 1));
      }
    s.inmpi = c == 'I' ? calls + 1 : c == 'C' ? 0 : calls;
    // S clears inmpi after it was set, so the rank is known but has no activity count.
    if (c == 'S') s.inmpi.reset();
    // Thread "9" belongs to no report, so the rank has a thread the reports don't account for.
    if (c == 't') s.threads.insert("9");
    s.paused = c == 'P';
    s.finished = c == 'F';
    // Only G marks a rank inactive; P and F still count as active, with their own flags.
    s.active = c != 'G';
  }
  return job;
}

// One row of the verdict table: the reports as library texts, the rank letters, the expected kind,
// the expected value of the record's ranks field, and the details that must be present.
struct Case {
  const char* name;
  std::vector<std::string> reports;
  std::string states;
  std::string kind;  // empty: no verdict
  std::string ranks;
  std::vector<std::pair<std::string, std::string>> details;  // expected exactly
};

// Lets gtest name a failing case by its name instead of printing the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Arguments of a blocked call on a three-rank world whose members 0-2 are given in the text
// itself, so no communicator table is needed.
const std::string W3 = "comm:world;comm_size:3;members:0-2";

// Rows are grouped by the kind of wait they exercise. A rank blocked on a single peer has one edge
// that must be satisfied, while a wildcard, Waitany or Waitsome is freed by any of its peers:
// WaitanyWithOneRequestThatCanComplete gives outside-mpi because the request to computing rank 2
// might complete, yet WaitallNeedsEveryRequest with the same requests gives a cycle through rank 1
// alone.
std::vector<Case> cases() {
  // The ranks field spans every rank the verdict involves, not only the cycle:
  // CycleAndUnmatchedTogether gives 0-3 since the chain from 2 to finished rank 3 is added to
  // cycle 0-1, while CycleApartFromAPausedWait keeps 0-1 and names 2 and 3 only under others and
  // paused.
  return {
      {"NothingBlockedNothingSaid", {}, "CC", "", "", {}},

      // ---- AND edges: single peers
      {"TwoRanksReceiveFromEachOther",
       {blocked(0, "MPI_Recv", "peer:1;tag:42;comm:world"), blocked(1, "MPI_Recv", "peer:0;tag:42;comm:world")},
       "BB", "cycle", "0-1",
       {{"cycle", "0 -[MPI_Recv tag 42]-> 1 -[MPI_Recv tag 42]-> 0"},
        {"detail", "ranks 0-1 wait for each other in a cycle: none of these calls can complete"}}},
      {"RingOfUnreceivedSends",
       {blocked(0, "MPI_Send", "peer:1;tag:7;comm:world"), blocked(1, "MPI_Ssend", "peer:2;tag:7;comm:world"),
        blocked(2, "MPI_Send", "peer:0;tag:7;comm:world")},
       "BBB", "cycle", "0-2",
       {{"cycle", "0 -[MPI_Send tag 7]-> 1 -[MPI_Ssend tag 7]-> 2 -[MPI_Send tag 7]-> 0"}}},
      {"SendAndReceiveWithDifferentTags",
       {blocked(0, "MPI_Send", "peer:1;tag:1;comm:world"), blocked(1, "MPI_Recv", "peer:0;tag:2;comm:world")},
       "BB", "cycle", "0-1", {{"cycle", "0 -[MPI_Send tag 1]-> 1 -[MPI_Recv tag 2]-> 0"}}},
      {"MatchingSendAndReceiveAreNoCycle",
       {blocked(0, "MPI_Send", "peer:1;tag:5;comm:world"), blocked(1, "MPI_Recv", "peer:0;tag:5;comm:world")},
       "BB", "unknown", "0-1",
       {{"waiting", "0-1"},
        {"uncertain", "0 MPI_Send to 1 tag 5: a matching call is blocked too; "
                      "1 MPI_Recv from 0 tag 5: a matching call is blocked too"},
        {"detail", "the reports don't show why ranks 0-1 wait"}}},
      {"TwoSeparateCycles",
       {blocked(0, "MPI_Recv", "peer:1;tag:42;comm:world"), blocked(1, "MPI_Recv", "peer:0;tag:42;comm:world"),
        blocked(2, "MPI_Recv", "peer:3;tag:42;comm:world"), blocked(3, "MPI_Recv", "peer:2;tag:42;comm:world")},
       "BBBB", "cycle", "0-3",
       {{"cycle", "0 -[MPI_Recv tag 42]-> 1 -[MPI_Recv tag 42]-> 0 | 2 -[MPI_Recv tag 42]-> 3 -[MPI_Recv tag 42]-> 2"}}},
      {"ReceiveFromItself", {blocked(0, "MPI_Recv", "peer:0;tag:3;comm:world")}, "B", "cycle", "0",
       {{"cycle", "0 -[MPI_Recv tag 3]-> 0"}}},
      {"SendrecvPairsMeet",
       {blocked(0, "MPI_Sendrecv", "peer:1;tag:4;comm:world"), blocked(1, "MPI_Sendrecv", "peer:0;tag:9;comm:world")},
       "BB", "unknown", "0-1", {}},

      // ---- OR edges: wildcards, Waitany, Waitsome
      {"WildcardWithAComputingSenderIsNoDeadlock",
       {blocked(0, "MPI_Recv", "wildcard:1;tag:42;" + W3), blocked(1, "MPI_Recv", "peer:0;tag:42;" + W3)},
       "BBC", "outside-mpi", "0-2",
       {{"waiting", "0-1"}, {"outside", "2 (computing)"}, {"detail", "ranks 0-1 wait for rank 2, outside MPI"}}},
      {"WildcardWhoseEverySenderWaitsForIt",
       {blocked(0, "MPI_Recv", "wildcard:1;tag:any;" + W3), blocked(1, "MPI_Recv", "peer:0;tag:42;" + W3),
        blocked(2, "MPI_Recv", "peer:0;tag:42;" + W3)},
       "BBB", "cycle", "0-2", {{"cycle", "0 -[MPI_Recv from any source any tag]-> 1 -[MPI_Recv tag 42]-> 0"}}},
      {"WaitanyWithOneRequestThatCanComplete",
       {blocked(0, "MPI_Waitany", "wait:any;requests:MPI_Irecv/1/5/world/-,MPI_Irecv/2/5/world/-"),
        blocked(1, "MPI_Recv", "peer:0;tag:5;comm:world")},
       "BBC", "outside-mpi", "0-2", {{"outside", "2 (computing)"}}},
      {"WaitallNeedsEveryRequest",
       {blocked(0, "MPI_Waitall", "wait:all;requests:MPI_Irecv/1/5/world/-,MPI_Irecv/2/5/world/-"),
        blocked(1, "MPI_Recv", "peer:0;tag:5;comm:world")},
       "BBC", "cycle", "0-1", {{"cycle", "0 -[MPI_Waitall MPI_Irecv tag 5]-> 1 -[MPI_Recv tag 5]-> 0"}}},
      {"WaitsomeWhoseEveryRequestWaitsOnACycle",
       {blocked(0, "MPI_Waitsome", "wait:some;requests:MPI_Isend/1/9/world/-,MPI_Irecv/2/9/world/-"),
        blocked(1, "MPI_Recv", "peer:2;tag:8;comm:world"), blocked(2, "MPI_Recv", "peer:1;tag:8;comm:world")},
       "BBB", "cycle", "0-2", {{"cycle", "1 -[MPI_Recv tag 8]-> 2 -[MPI_Recv tag 8]-> 1"}}},
      {"PersistentRequestsWaitForTheirPeers",
       {blocked(0, "MPI_Wait", "requests:MPI_Send_init/1/3/world/-"), blocked(1, "MPI_Wait", "requests:MPI_Recv_init/0/4/world/-")},
       "BB", "cycle", "0-1",
       {{"cycle", "0 -[MPI_Wait MPI_Send_init tag 3]-> 1 -[MPI_Wait MPI_Recv_init tag 4]-> 0"}}},

      // ---- collectives: a collective waits for the members not in it with the same root
      {"MembersInDifferentCollectives",
       {blocked(0, "MPI_Barrier", W3), blocked(1, "MPI_Barrier", W3), blocked(2, "MPI_Bcast", "root:0;" + W3)},
       "BBB", "collective-mismatch", "0-2",
       {{"mismatch", "world: 0-1 in MPI_Barrier; 2 in MPI_Bcast root 0"},
        {"detail", "the members of world are not all in the same collective"}}},
      {"SameCollectiveDifferentRoots",
       {blocked(0, "MPI_Bcast", "root:0;" + W3), blocked(1, "MPI_Bcast", "root:0;" + W3),
        blocked(2, "MPI_Bcast", "root:2;" + W3)},
       "BBB", "collective-mismatch", "0-2", {{"mismatch", "world: 0-1 in MPI_Bcast root 0; 2 in MPI_Bcast root 2"}}},
      {"MemberBlockedOutsideTheCollective",
       {blocked(0, "MPI_Allreduce", W3), blocked(1, "MPI_Allreduce", W3), blocked(2, "MPI_Recv", "peer:0;tag:1;" + W3)},
       "BBB", "collective-mismatch", "0-2", {{"mismatch", "world: 0-1 in MPI_Allreduce; 2 in MPI_Recv"}}},
      {"EveryMemberInTheCollectiveIsNoMismatch",
       {blocked(0, "MPI_Barrier", W3), blocked(1, "MPI_Barrier", W3), blocked(2, "MPI_Barrier", W3)},
       "BBB", "unknown", "0-2",
       {{"waiting", "0-2"},
        {"uncertain", "0 MPI_Barrier: every member is in it; 1 MPI_Barrier: every member is in it; "
                      "2 MPI_Barrier: every member is in it"}}},
      {"MemberComputingIsOutsideMpi", {blocked(0, "MPI_Barrier", W3), blocked(1, "MPI_Barrier", W3)}, "BBC",
       "outside-mpi", "0-2", {{"waiting", "0-1"}, {"outside", "2 (computing)"}}},
      {"FinishedMember", {blocked(0, "MPI_Barrier", W3), blocked(1, "MPI_Barrier", W3)}, "BBF",
       "collective-mismatch", "0-2", {{"mismatch", "world: 0-1 in MPI_Barrier; 2 finished"}}},
      {"MemberInFinalize",
       {blocked(0, "MPI_Barrier", W3), blocked(1, "MPI_Barrier", W3), blocked(2, "MPI_Finalize", "")}, "BBB",
       "collective-mismatch", "0-2", {{"mismatch", "world: 0-1 in MPI_Barrier; 2 in MPI_Finalize"}}},
      // The calls are those of the library's table: what it intercepts, as it completes.
      {"CallTheLibraryDoesNotInterceptIsNotJudged",
       {blocked(0, "MPI_Barrier", W3), blocked(1, "MPI_Barrier", W3), blocked(2, "MPI_File_set_info", W3)},
       "BBB", "unknown", "0-2",
       {{"waiting", "0-2"}, {"uncertain", "2 MPI_File_set_info: how it completes is not modelled"}}},
      {"CartSubIsACollective",
       {blocked(0, "MPI_Cart_sub", W3), blocked(1, "MPI_Cart_sub", W3), blocked(2, "MPI_Barrier", W3)},
       "BBB", "collective-mismatch", "0-2", {{"mismatch", "world: 0-1 in MPI_Cart_sub; 2 in MPI_Barrier"}}},
      {"PendingIdupIsACollective",
       {blocked(0, "MPI_Wait", "requests:MPI_Comm_idup/-/-/world/-;wait:one;comm:world"),
        blocked(1, "MPI_Barrier", "comm:world")},
       "BB", "collective-mismatch", "0-1", {{"mismatch", "world: 0 in MPI_Comm_idup; 1 in MPI_Barrier"}}},
      {"SubCommunicatorsAreJudgedApart",
       {blocked(0, "MPI_Bcast", "root:0;comm:world.0;comm_size:2;members:0,2"),
        blocked(2, "MPI_Barrier", "comm:world.0;comm_size:2;members:0,2"),
        blocked(1, "MPI_Barrier", "comm:world.1;comm_size:2;members:1,3"),
        blocked(3, "MPI_Barrier", "comm:world.1;comm_size:2;members:1,3")},
       "BBBB", "collective-mismatch", "0,2",
       {{"mismatch", "world.0: 0 in MPI_Bcast root 0; 2 in MPI_Barrier"},
        {"detail", "the members of world.0 are not all in the same collective"}}},
      {"NonblockingCollectiveAgainstABlockedMember",
       {blocked(0, "MPI_Wait", "requests:MPI_Ibarrier/-/-/world/-"), blocked(1, "MPI_Recv", "peer:0;tag:1;comm:world")},
       "BB", "collective-mismatch", "0-1", {{"mismatch", "world: 0 in MPI_Ibarrier; 1 in MPI_Recv"}}},
      {"CollectiveOfUnknownMembers", {blocked(0, "MPI_Barrier", "comm:world.5")}, "BC", "unknown", "0",
       {{"waiting", "0"}, {"uncertain", "0 MPI_Barrier comm world.5: the members of world.5 are not known"}}},

      // ---- unmatched: no rank can take part any more
      {"ReceiveFromAFinishedRank",
       {blocked(0, "MPI_Recv", "peer:1;tag:7;comm:world"), blocked(1, "MPI_Recv", "peer:0;tag:7;comm:world")}, "BF",
       "unmatched", "0-1",
       {{"unmatched", "0 MPI_Recv from 1 tag 7: 1 finished"},
        {"detail", "rank 0 waits for a peer that will never take part again"}}},
      {"ReceiveFromARankInFinalize",
       {blocked(0, "MPI_Recv", "peer:1;tag:7;comm:world"), blocked(1, "MPI_Finalize", "")}, "BB", "unmatched", "0-1",
       {{"unmatched", "0 MPI_Recv from 1 tag 7: 1 in MPI_Finalize"}}},
      {"WildcardNoOneWillSatisfy", {blocked(0, "MPI_Probe", "wildcard:1;tag:7;" + W3)}, "BFF", "unmatched", "0-2",
       {{"unmatched", "0 MPI_Probe from any source tag 7: 1-2 finished"}}},
      {"SendToAFinishedRank", {blocked(0, "MPI_Send", "peer:1;tag:7;comm:world")}, "BF", "unmatched", "0-1",
       {{"unmatched", "0 MPI_Send to 1 tag 7: 1 finished"}}},
      {"ChainIntoAFinishedRank",
       {blocked(0, "MPI_Recv", "peer:1;tag:7;comm:world"), blocked(1, "MPI_Recv", "peer:2;tag:7;comm:world")}, "BBF",
       "unmatched", "0-2", {{"unmatched", "1 MPI_Recv from 2 tag 7: 2 finished"}}},
      {"CycleAndUnmatchedTogether",
       {blocked(0, "MPI_Recv", "peer:1;tag:1;comm:world"), blocked(1, "MPI_Recv", "peer:0;tag:1;comm:world"),
        blocked(2, "MPI_Recv", "peer:3;tag:1;comm:world")},
       "BBBF", "cycle", "0-3",
       {{"cycle", "0 -[MPI_Recv tag 1]-> 1 -[MPI_Recv tag 1]-> 0"}, {"unmatched", "2 MPI_Recv from 3 tag 1: 3 finished"}}},

      // ---- outside MPI
      {"PeerComputing", {blocked(0, "MPI_Recv", "peer:1;tag:7;comm:world")}, "BC", "outside-mpi", "0-1",
       {{"waiting", "0"}, {"outside", "1 (computing)"}, {"detail", "rank 0 waits for rank 1, outside MPI"}}},
      {"PeerGone", {blocked(0, "MPI_Recv", "peer:1;tag:7;comm:world")}, "BG", "outside-mpi", "0-1",
       {{"outside", "1 (gone)"}}},
      {"ChainToAComputingRank",
       {blocked(0, "MPI_Recv", "peer:1;tag:7;comm:world"), blocked(1, "MPI_Recv", "peer:2;tag:7;comm:world")}, "BBC",
       "outside-mpi", "0-2", {{"waiting", "0-1"}, {"outside", "2 (computing)"}}},
      {"ThreadOfTheSameRankStillOutside",
       {blocked(0, "MPI_Recv", "peer:1;tag:7;comm:world"), blocked(1, "MPI_Recv", "peer:0;tag:7;comm:world")}, "tB",
       "outside-mpi", "0-1", {{"outside", "0 (a thread outside MPI)"}}},

      // ---- paused in the debugger: never a deadlock
      {"PeerStoppedInTheDebugger", {blocked(0, "MPI_Recv", "peer:1;tag:7;comm:world")}, "BP", "paused", "0-1",
       {{"paused", "1"}, {"waiting", "0"},
        {"detail", "rank 0 waits for rank 1, stopped in the debugger: not a deadlock"}}},
      {"CycleThroughAStoppedRankIsPausedAndSaysWhatItWouldBe",
       {blocked(0, "MPI_Recv", "peer:1;tag:7;comm:world"), blocked(1, "MPI_Recv", "peer:0;tag:7;comm:world")}, "BP",
       "paused", "0-1",
       {{"paused", "1"}, {"waiting", "0"}, {"if_resumed", "cycle"},
        {"cycle", "0 -[MPI_Recv tag 7]-> 1 -[MPI_Recv tag 7]-> 0"}}},
      {"CycleApartFromAPausedWait",
       {blocked(0, "MPI_Recv", "peer:1;tag:7;comm:world"), blocked(1, "MPI_Recv", "peer:0;tag:7;comm:world"),
        blocked(2, "MPI_Recv", "peer:3;tag:7;comm:world")},
       "BBBP", "cycle", "0-1", {{"cycle", "0 -[MPI_Recv tag 7]-> 1 -[MPI_Recv tag 7]-> 0"}, {"paused", "3"}, {"others", "2"}}},
      {"CollectiveWaitingForAStoppedMember", {blocked(0, "MPI_Barrier", W3), blocked(1, "MPI_Barrier", W3)}, "BBP",
       "paused", "0-2", {{"paused", "2"}, {"waiting", "0-1"}}},

      // ---- not yet known: a wrong verdict is worse than none
      {"PeerNotHeardFrom", {blocked(0, "MPI_Recv", "peer:1;tag:7;comm:world")}, "BM", "unknown", "0-1",
       {{"waiting", "0"}, {"missing", "1"}, {"detail", "rank 1 has not reported how it stands"}}},
      {"PeerInAnUnreportedCall", {blocked(0, "MPI_Recv", "peer:1;tag:7;comm:world")}, "BI", "unknown", "0-1",
       {{"inside_mpi", "1"}}},
      {"SecondThreadInAnUnreportedCall",
       {blocked(0, "MPI_Recv", "peer:1;tag:7;comm:world"), blocked(1, "MPI_Recv", "peer:0;tag:7;comm:world")}, "IB",
       "unknown", "0-1", {{"inside_mpi", "0"}}},
      {"NoActivityYet",
       {blocked(0, "MPI_Recv", "peer:1;tag:7;comm:world"), blocked(1, "MPI_Recv", "peer:0;tag:7;comm:world")}, "SS",
       "unknown", "0-1", {{"no_activity", "0-1"}, {"detail", "ranks 0-1 have not reported how they stand"}}},
      {"CallNotModelled", {blocked(0, "MPI_Win_lock", "peer:1")}, "BC", "unknown", "0",
       {{"uncertain", "0 MPI_Win_lock: how it completes is not modelled"}}},
      {"RequestWithoutItsPeer", {blocked(0, "MPI_Wait", "requests:MPI_Irecv/-/5/world/-")}, "BC", "unknown", "0",
       {{"uncertain", "0 MPI_Wait MPI_Irecv tag 5: its peer is not reported"}}},
      {"MissingRankOfAWildcard", {blocked(0, "MPI_Recv", "wildcard:1;tag:1;" + W3), blocked(1, "MPI_Recv", "peer:0;tag:1;" + W3)},
       "BBM", "unknown", "0-2", {{"missing", "2"}}},

      // ---- several threads of one rank
      {"TwoThreadsOfOneRankBothInTheCycle",
       {blocked(0, "MPI_Recv", "peer:1;tag:1;comm:world", 0), blocked(0, "MPI_Recv", "peer:1;tag:2;comm:world", 1),
        blocked(1, "MPI_Recv", "peer:0;tag:3;comm:world")},
       "BB", "cycle", "0-1", {{"cycle", "0 -[MPI_Recv tag 1]-> 1 -[MPI_Recv tag 3]-> 0"}}},
      {"OneThreadCanCompleteSoTheRankCan",
       {blocked(0, "MPI_Recv", "peer:1;tag:1;comm:world", 0), blocked(0, "MPI_Send", "peer:1;tag:2;comm:world", 1),
        blocked(1, "MPI_Recv", "peer:0;tag:2;comm:world")},
       "BB", "unknown", "0-1", {{"waiting", "0-1"}}},
  };
}

// Runs the table as one test per row; each row builds its own records and job, so rows share no
// state.
class Graphs : public ::testing::TestWithParam<Case> {};

TEST_P(Graphs, Verdict) {
  const Case& c = GetParam();
  std::vector<HangRecord> reports;
  // Each text is decoded before the job is built, because job_of reads rank and id from the
  // decoded records.
  for (auto& text : c.reports) reports.push_back(record_of(text));
  // The job is derived from the same reports, so a rank's inmpi matches its number of reports
  // unless its letter says otherwise.
  auto v = diagnose_hang(reports, job_of(c.states, reports));
  if (c.kind.empty()) {
    // The streamed dump is evaluated only when the expectation fails, that is when v holds a
    // verdict, so it never dereferences an empty result.
    EXPECT_FALSE(v) << v->to_record().dump();
    return;
  }
  ASSERT_TRUE(v);
  // Every failure below carries the whole record, which also shows keys the row doesn't check.
  SCOPED_TRACE(v->to_record().dump());
  EXPECT_EQ(v->kind, c.kind);
  // ranks is read from the written record rather than from the verdict, so the rank-list
  // formatting is checked too.
  EXPECT_EQ(v->to_record()["ranks"], c.ranks);
  for (auto& [key, value] : c.details) {
    // ASSERT stops the row here, so the next line never dereferences a missing detail.
    ASSERT_TRUE(v->detail(key)) << key;
    EXPECT_EQ(*v->detail(key), value) << key;
  }
  // Only outside-mpi and unknown count as unproven; cycle, collective-mismatch, unmatched and
  // paused must all report proven.
  EXPECT_EQ(v->proven(), c.kind != "outside-mpi" && c.kind != "unknown");
}

// The name generator turns each row's name into the test name, so names must stay unique and made
// of letters and digits.
INSTANTIATE_TEST_SUITE_P(HangVerdict, Graphs, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HangVerdict, RankListsInBothNotations) {
  // Ranges and single ranks mix, and the result is sorted: 0-3 expands to four ranks, then 8, then
  // 10-12 to three.
  EXPECT_EQ(parse_rank_list("0-3,8,10-12"), (std::vector<int>{0, 1, 2, 3, 8, 10, 11, 12}));
  // Order in the text doesn't matter; 4,0,2 comes back ascending.
  EXPECT_EQ(parse_rank_list("4,0,2"), (std::vector<int>{0, 2, 4}));
  // Each of these is rejected: a reversed range, a leading minus, an empty item, a non-number, an
  // overly large bound and an open range.
  for (auto bad : {"3-1", "-1", "1,,2", "a", "0-99999999", "1-"}) EXPECT_FALSE(parse_rank_list(bad)) << bad;
  // Formatting goes the other way, folding each run of consecutive ranks into a-b: 0,1,2,3 becomes
  // 0-3, 8 stands alone and 10,11 becomes 10-11.
  EXPECT_EQ(format_rank_list({0, 1, 2, 3, 8, 10, 11}), "0-3,8,10-11");
}

TEST(HangVerdict, ValuesAreDecodedAndMembersComeFromTheCommunicatorTable) {
  // A collective on a communicator whose members only its comm_create traces gave.
  std::string frame = trace_codec::encode("exchange (/src/a;b.c:12)");
  // Request fields are call, peer, tag, communicator and root, so rank 0 waits on an MPI_Ibcast
  // rooted at 1 and rank 1 on one rooted at 0.
  auto r0 = record_of(blocked(0, "MPI_Wait", "requests:MPI_Ibcast/-/-/world.0/1;frame0:" + frame));
  auto r1 = record_of(blocked(1, "MPI_Wait", "requests:MPI_Ibcast/-/-/world.0/0"));
  // record_of has decoded the frame, so it reads back exactly as given.
  EXPECT_EQ(r0.at("frame0"), "exchange (/src/a;b.c:12)");
  JobState job = job_of("BB", {r0, r1});
  // Neither report names the members of world.0, so the job's communicator table is the only
  // source of them here.
  job.comms["world.0"] = {0, 1};
  auto v = diagnose_hang({r0, r1}, job);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind, "collective-mismatch");
  // Same collective, different roots: the mismatch lists each rank with the root it passed.
  EXPECT_EQ(*v->detail("mismatch"), "world.0: 0 in MPI_Ibcast root 1; 1 in MPI_Ibcast root 0");
}

}  // namespace
