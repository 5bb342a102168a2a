// The tracker's policy under an injected clock: when a verdict record is due, sent again and
// withdrawn, and what it keeps of the reports it is fed (parsed as the local master parses them).
#include "deadlock_texts.h"
#include "hang_tracker.h"
#include "json.h"
#include "trace_record.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using Clock = HangTracker::Clock;

Json trace(const std::string& text) { return parse_trace(text); }
Json activity(int rank, int inmpi, int world = 2) {
  return trace("operation:activity;rank:" + std::to_string(rank) + ";pid:" + std::to_string(1000 + rank) +
               ";world:" + std::to_string(world) + ";period:1.0;calls:0;inmpi:" + std::to_string(inmpi) +
               ";dropped:0;detail:");
}
Json report(int rank, const std::string& call, const std::string& args, int seq = 1) {
  return parse_trace(blocked(rank, call, args, 0, seq));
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
