// The hang diagnosis: a table of wait-for graphs made from the library's deadlock texts (parsed
// as the local master parses them), and the tracker's policy under an injected clock.
#include "hang_tracker.h"
#include "hang_verdict.h"
#include "json.h"
#include "trace_codec.h"
#include "trace_record.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using Clock = HangTracker::Clock;

// A deadlock text of the library for one blocked call (without the leading word the local
// master splits at). `thread` is the thread index; the sequence number makes ids unique.
std::string blocked(int rank, const std::string& call, const std::string& args, int thread = 0, int seq = 1) {
  return "id:" + std::to_string(rank) + "." + std::to_string(thread) + "." + std::to_string(seq) +
         ";call:" + call + ";rank:" + std::to_string(rank) + ";thread:" + std::to_string(4000 + 10 * rank + thread) +
         ";pid:" + std::to_string(1000 + rank) + ";waited:10.4;interval:10.0" + (args.empty() ? "" : ";" + args);
}

HangRecord record_of(const std::string& text) { return decode_record(parse_trace_record(text)); }

// One letter per world rank:
//   B its reported calls are all it does in MPI (inmpi = their number)
//   t like B, but another of its threads is known to call MPI
//   P like B, and its workload is stopped in the debugger
//   C computing: activity arrives, no thread in MPI    I in an MPI call that isn't reported
//   F finished   G gone (no activity any more)   S heard from, but no activity record   M missing
JobState job_of(const std::string& states, const std::vector<HangRecord>& reports) {
  JobState job;
  job.world = static_cast<int>(states.size());
  for (int rank = 0; rank < static_cast<int>(states.size()); ++rank) {
    char c = states[rank];
    if (c == 'M') continue;
    RankState& s = job.ranks[rank];
    int calls = 0;
    for (auto& r : reports)
      if (r.at("rank") == std::to_string(rank)) {
        ++calls;
        s.threads.insert(r.at("id").substr(r.at("id").find('.') + 1, 1));
      }
    s.inmpi = c == 'I' ? calls + 1 : c == 'C' ? 0 : calls;
    if (c == 'S') s.inmpi.reset();
    if (c == 't') s.threads.insert("9");
    s.paused = c == 'P';
    s.finished = c == 'F';
    s.active = c != 'G';
  }
  return job;
}

struct Case {
  const char* name;
  std::vector<std::string> reports;
  std::string states;
  std::string kind;  // empty: no verdict
  std::string ranks;
  std::vector<std::pair<std::string, std::string>> details;  // expected exactly
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string W3 = "comm:world;comm_size:3;members:0-2";

std::vector<Case> cases() {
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

class Graphs : public ::testing::TestWithParam<Case> {};

TEST_P(Graphs, Verdict) {
  const Case& c = GetParam();
  std::vector<HangRecord> reports;
  for (auto& text : c.reports) reports.push_back(record_of(text));
  auto v = diagnose_hang(reports, job_of(c.states, reports));
  if (c.kind.empty()) {
    EXPECT_FALSE(v) << v->to_record().dump();
    return;
  }
  ASSERT_TRUE(v);
  SCOPED_TRACE(v->to_record().dump());
  EXPECT_EQ(v->kind, c.kind);
  EXPECT_EQ(v->to_record()["ranks"], c.ranks);
  for (auto& [key, value] : c.details) {
    ASSERT_TRUE(v->detail(key)) << key;
    EXPECT_EQ(*v->detail(key), value) << key;
  }
  EXPECT_EQ(v->proven(), c.kind != "outside-mpi" && c.kind != "unknown");
}

INSTANTIATE_TEST_SUITE_P(HangVerdict, Graphs, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HangVerdict, RankListsInBothNotations) {
  EXPECT_EQ(parse_rank_list("0-3,8,10-12"), (std::vector<int>{0, 1, 2, 3, 8, 10, 11, 12}));
  EXPECT_EQ(parse_rank_list("4,0,2"), (std::vector<int>{0, 2, 4}));
  for (auto bad : {"3-1", "-1", "1,,2", "a", "0-99999999", "1-"}) EXPECT_FALSE(parse_rank_list(bad)) << bad;
  EXPECT_EQ(format_rank_list({0, 1, 2, 3, 8, 10, 11}), "0-3,8,10-11");
}

TEST(HangVerdict, ValuesAreDecodedAndMembersComeFromTheCommunicatorTable) {
  // A collective on a communicator whose members only its comm_create traces gave.
  std::string frame = trace_codec::encode("exchange (/src/a;b.c:12)");
  auto r0 = record_of(blocked(0, "MPI_Wait", "requests:MPI_Ibcast/-/-/world.0/1;frame0:" + frame));
  auto r1 = record_of(blocked(1, "MPI_Wait", "requests:MPI_Ibcast/-/-/world.0/0"));
  EXPECT_EQ(r0.at("frame0"), "exchange (/src/a;b.c:12)");
  JobState job = job_of("BB", {r0, r1});
  job.comms["world.0"] = {0, 1};
  auto v = diagnose_hang({r0, r1}, job);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind, "collective-mismatch");
  EXPECT_EQ(*v->detail("mismatch"), "world.0: 0 in MPI_Ibcast root 1; 1 in MPI_Ibcast root 0");
}

// ---------------------------------------------------------------- the tracker's policy

Json trace(const std::string& text) { return parse_trace_record(text); }
Json activity(int rank, int inmpi, int world = 2) {
  return trace("operation:activity;rank:" + std::to_string(rank) + ";pid:" + std::to_string(1000 + rank) +
               ";world:" + std::to_string(world) + ";period:1.0;calls:0;inmpi:" + std::to_string(inmpi) +
               ";dropped:0;detail:");
}
Json report(int rank, const std::string& call, const std::string& args, int seq = 1) {
  return parse_trace_record(blocked(rank, call, args, 0, seq));
}
Json resolved(int rank, const std::string& call, int seq = 1) {
  return trace("resolved:1;id:" + std::to_string(rank) + ".0." + std::to_string(seq) + ";rank:" + std::to_string(rank) +
               ";thread:" + std::to_string(4000 + 10 * rank) + ";call:" + call + ";waited:12.0");
}

class Tracker : public ::testing::Test {
 protected:
  Clock::time_point at(double seconds) { return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)); }
  // Each rank's heartbeat for every second in [from, to), ticking as it goes; returns what was due.
  std::vector<Json> run(HangTracker& t, double from, double to, const std::vector<int>& inmpi, int world = 2) {
    std::vector<Json> out;
    for (double s = from; s < to; s += 1) {
      for (int r = 0; r < static_cast<int>(inmpi.size()); ++r)
        if (inmpi[r] >= 0) t.feed(activity(r, inmpi[r], world), at(s));
      t.tick(at(s));
      for (auto& v : t.take()) out.push_back(v);
    }
    return out;
  }
  Clock::time_point start{};
};

TEST_F(Tracker, ProvenCycleAtOnceAndOnlyOnce) {
  HangTracker t({.scope = "node", .node_ranks = 2});
  run(t, 0, 3, {1, 1});
  t.feed(report(0, "MPI_Recv", "peer:1;tag:42;comm:world"), at(3.1));
  t.feed(report(1, "MPI_Recv", "peer:0;tag:42;comm:world"), at(3.2));
  t.tick(at(3.2));
  auto due = t.take();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0]["verdict"], "cycle");
  EXPECT_EQ(due[0]["ranks"], "0-1");
  EXPECT_EQ(due[0]["scope"], "node");
  EXPECT_EQ(due[0]["cycle"], "0 -[MPI_Recv tag 42]-> 1 -[MPI_Recv tag 42]-> 0");
  EXPECT_TRUE(run(t, 4, 30, {1, 1}).empty()) << "unchanged: not sent again";
  // Both calls return after all: the verdict is withdrawn.
  t.feed(resolved(0, "MPI_Recv"), at(30));
  t.feed(resolved(1, "MPI_Recv"), at(30));
  t.tick(at(30));
  due = t.take();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0]["verdict"], "cycle");
  EXPECT_EQ(due[0]["resolved"], "1");
}

TEST_F(Tracker, SlowRankGetsNoVerdict) {
  HangTracker t;
  run(t, 0, 2, {0, 0});
  t.feed(report(0, "MPI_Recv", "peer:1;tag:1;comm:world"), at(2));
  // Rank 1 computes for a while, then sends: the wait ends within the hold time.
  auto due = run(t, 2, 11.5, {1, 0});
  t.feed(resolved(0, "MPI_Recv"), at(11.5));
  t.tick(at(11.5));
  for (auto& v : t.take()) due.push_back(v);
  due = run(t, 12, 40, {0, 0});
  EXPECT_TRUE(due.empty()) << due.front().dump();
  EXPECT_FALSE(t.candidate());
}

TEST_F(Tracker, OutsideMpiOnlyAfterTheHangHasStoodForTheInterval) {
  HangTracker t;
  run(t, 0, 2, {0, 0});
  t.feed(report(0, "MPI_Recv", "peer:1;tag:1;comm:world"), at(2));
  auto due = run(t, 2, 12, {1, 0});  // the report's interval is 10 s
  EXPECT_TRUE(due.empty());
  ASSERT_TRUE(t.candidate());
  EXPECT_EQ(t.candidate()->kind, "outside-mpi");
  due = run(t, 12, 20, {1, 0});
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0]["verdict"], "outside-mpi");
  EXPECT_EQ(due[0]["outside"], "1 (computing)");
  // Rank 1 now sits in an MPI call of its own that isn't reported: the verdict becomes
  // "unknown", again only once that has stood for the interval.
  due = run(t, 20, 29, {1, 1});
  EXPECT_TRUE(due.empty());
  due = run(t, 29, 40, {1, 1});
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0]["verdict"], "unknown");
  EXPECT_EQ(due[0]["inside_mpi"], "1");
}

TEST_F(Tracker, VerdictChangesAreSentAgain) {
  HangTracker t;
  run(t, 0, 1, {1, 1, 1, 1}, 4);
  t.feed(report(0, "MPI_Recv", "peer:1;tag:42;comm:world"), at(1));
  t.feed(report(1, "MPI_Recv", "peer:0;tag:42;comm:world"), at(1));
  t.tick(at(1));
  auto first = t.take();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["ranks"], "0-1");
  t.feed(report(2, "MPI_Recv", "peer:3;tag:42;comm:world"), at(1.5));
  t.feed(report(3, "MPI_Recv", "peer:2;tag:42;comm:world"), at(1.5));
  t.tick(at(1.5));
  auto second = t.take();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]["ranks"], "0-3");
}

TEST_F(Tracker, ResolutionBeforeItsReportAndSupersededCalls) {
  HangTracker t;
  run(t, 0, 1, {1, 1});
  // The local master sends deadlock texts newest first: a resolution can come before its report.
  t.feed(resolved(0, "MPI_Recv", 4), at(1));
  t.feed(report(0, "MPI_Recv", "peer:1;tag:1;comm:world", 4), at(1));
  t.feed(report(1, "MPI_Recv", "peer:0;tag:1;comm:world", 1), at(1));
  t.tick(at(1));
  EXPECT_TRUE(t.take().empty());
  // A later call of the same thread replaces the earlier one, and an older one changes nothing.
  t.feed(report(0, "MPI_Recv", "peer:1;tag:1;comm:world", 6), at(2));
  t.feed(report(1, "MPI_Send", "peer:0;tag:9;comm:world", 2), at(2));
  t.feed(report(1, "MPI_Recv", "peer:0;tag:1;comm:world", 1), at(2));
  t.tick(at(2));
  auto due = t.take();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0]["cycle"], "0 -[MPI_Recv tag 1]-> 1 -[MPI_Send tag 9]-> 0");
}

TEST_F(Tracker, LocalMasterSpeaksOnlyForAJobWhollyOnItsNode) {
  for (long node_ranks : {2L, 4L}) {
    HangTracker t({.scope = "node", .node_ranks = node_ranks});
    run(t, 0, 1, {1, 1, 1, 1}, 4);
    for (int r = 0; r < 4; ++r)
      t.feed(report(r, "MPI_Recv", "peer:" + std::to_string(r ^ 1) + ";tag:1;comm:world"), at(1));
    t.tick(at(1));
    EXPECT_EQ(t.take().size(), node_ranks == 4 ? 1u : 0u) << node_ranks;
    EXPECT_EQ(t.candidate()->kind, "cycle");
  }
}

TEST_F(Tracker, FinalizationCountsOnceSettled) {
  HangTracker t;
  run(t, 0, 1, {1, 1});
  t.feed(report(0, "MPI_Recv", "peer:1;tag:1;comm:world"), at(1));
  t.feed(report(1, "MPI_Recv", "peer:0;tag:1;comm:world"), at(1));  // will be stale
  t.feed(trace("operation:finalized;rank:1;pid:1001"), at(1));
  auto due = run(t, 1, 3, {1, -1});
  EXPECT_TRUE(due.empty()) << "a resolution may still be on its way";
  due = run(t, 3, 4, {1, -1});
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0]["verdict"], "unmatched");
  EXPECT_EQ(due[0]["unmatched"], "0 MPI_Recv from 1 tag 1: 1 finished");
}

TEST_F(Tracker, SilentRankIsGoneAfterThreePeriods) {
  HangTracker t;
  run(t, 0, 1, {1, 0});
  t.feed(report(0, "MPI_Recv", "peer:1;tag:1;comm:world"), at(1));
  run(t, 1, 3, {1, 0});
  run(t, 3, 7, {1, -1});  // rank 1's records stop after 2 s
  ASSERT_TRUE(t.candidate());
  EXPECT_EQ(*t.candidate()->detail("outside"), "1 (gone)");
}

TEST_F(Tracker, PausedAtOnceThenWithdrawnWhenTheWorkloadRuns) {
  HangTracker t;
  run(t, 0, 1, {1, 0});
  t.feed(report(0, "MPI_Recv", "peer:1;tag:1;comm:world"), at(1));
  t.feed(trace("operation:state;rank:1;pid:1001;state:paused"), at(1));
  auto due = run(t, 1, 5, {1, -1});
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0]["verdict"], "paused");
  EXPECT_EQ(due[0]["paused"], "1");
  t.feed(trace("operation:state;rank:1;pid:1001;state:running"), at(5));
  due = run(t, 5, 6, {1, 0});
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0]["verdict"], "paused");
  EXPECT_EQ(due[0]["resolved"], "1");
}

TEST_F(Tracker, CommunicatorsFromTheirTracesInParts) {
  HangTracker t;
  run(t, 0, 1, {1, 1, 0}, 3);
  t.feed(trace("operation:comm_create;rank:0;comm:world.0;parent:world;call:MPI_Comm_split;size:2;part:0;last:0;members:0"), at(1));
  t.feed(trace("operation:comm_members;rank:0;comm:world.0;parent:world;call:MPI_Comm_split;size:2;part:1;last:1;members:1"), at(1));
  t.feed(report(0, "MPI_Wait", "requests:MPI_Ibarrier/-/-/world.0/-"), at(1));
  t.feed(report(1, "MPI_Recv", "peer:0;tag:1;comm:world"), at(1));
  t.tick(at(1));
  auto due = t.take();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0]["mismatch"], "world.0: 0 in MPI_Ibarrier; 1 in MPI_Recv");
}

TEST_F(Tracker, HostileRecordsChangeNothing) {
  HangTracker t;
  run(t, 0, 1, {1, 1});
  for (auto& bad : {Json(42), Json::array({"x"}), Json{{"call", 7}, {"rank", "0"}},
                    trace("call:MPI_Recv;rank:99999999;peer:0"), trace("call:MPI_Recv;rank:-1;peer:0"),
                    trace("operation:activity;rank:1;inmpi:-4;world:0"),
                    trace("operation:comm_create;rank:0;comm:world;members:5-2;last:1"),
                    trace("operation:comm_create;rank:0;comm:world;members:0-2000000;last:1"),
                    trace("operation:state;rank:abc;state:paused"),
                    trace("verdict:cycle;ranks:0,1")})
    t.feed(bad, at(1));
  t.feed(report(0, "MPI_Recv", "peer:1;tag:1;comm:world"), at(1));
  t.tick(at(1));
  EXPECT_TRUE(t.take().empty());
  ASSERT_TRUE(t.candidate());
  EXPECT_EQ(t.candidate()->kind, "unknown");  // rank 1 is in an MPI call that isn't reported
  EXPECT_EQ(t.world(), 2);
  // Bytes that decode to no UTF-8 end up in the verdict's texts as U+FFFD, never as a record
  // that can't be written.
  t.feed(report(1, "MPI_Win_%BBwait", "peer:0"), at(2));
  t.tick(at(2));
  ASSERT_TRUE(t.candidate());
  std::string text;
  ASSERT_NO_THROW(text = t.candidate()->to_record().dump());
  EXPECT_NE(text.find("1 MPI_Win_\ufffdwait: how it completes is not modelled"), std::string::npos) << text;
}

// What the tracker keeps of reports until their calls return is bounded, per report (its largest
// values go, what the graph needs stays) and in all (a report beyond is not kept); each report
// cut or not kept is told with its rank, for the loss account.
TEST_F(Tracker, ReportsKeptAreBoundedAndEveryDropIsTold) {
  constexpr int kRanks = 150;
  const std::string junk = ";junk:" + std::string(64 * 1024, 'j');
  std::vector<Json> reports;
  for (int r = 0; r < kRanks; ++r)
    reports.push_back(report(r, "MPI_Recv", "peer:" + std::to_string((r + 1) % kRanks) + ";tag:1;comm:world" + junk));
  std::vector<int> inmpi(kRanks, 1);

  std::map<std::string, int> told;
  HangTracker t({.dropped = [&](std::string_view rank) { ++told[std::string(rank)]; }});
  run(t, 0, 1, inmpi, kRanks);
  for (auto& r : reports) t.feed(r, at(1.5));
  t.tick(at(1.5));
  EXPECT_LE(t.kept_bytes(), kRanks * 16u * 1024) << "whole reports of any size kept";
  EXPECT_EQ(told.size(), static_cast<std::size_t>(kRanks));
  for (auto& [rank, n] : told) EXPECT_EQ(n, 1) << rank;
  ASSERT_TRUE(t.candidate());
  EXPECT_EQ(t.candidate()->kind, "cycle") << "what the graph needs was kept";

  // In all: beyond the total a report isn't kept, and says so; a returned call gives its room back.
  told.clear();
  HangTracker small({.max_kept_bytes = 5 * 1024, .dropped = [&](std::string_view rank) { ++told[std::string(rank)]; }});
  run(small, 0, 1, {1, 1, 1, 1}, 4);
  const std::string pad = ";pad:" + std::string(2000, 'p');
  for (int r = 0; r < 4; ++r) small.feed(report(r, "MPI_Recv", "peer:" + std::to_string((r + 1) % 4) + pad), at(1.5));
  EXPECT_LE(small.kept_bytes(), 5u * 1024);
  EXPECT_EQ(told, (std::map<std::string, int>{{"2", 1}, {"3", 1}}));
  for (int r = 0; r < 4; ++r) small.feed(resolved(r, "MPI_Recv"), at(2));
  EXPECT_EQ(small.kept_bytes(), 0u);
}

}  // namespace
