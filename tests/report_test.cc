/*
 * Checks the local master's reporting: how a trace text becomes a JSON record, and how the
 * Reporter posts buffered traces, deadlocks and statuses in batches of at most 256. It checks that
 * merge_statuses combines status texts and survives junk or deep nesting, that a post which throws
 * doesn't stop the loops, and how long the exit drain waits. MasterReporter runs the Reporter
 * alone over a Collector's buffers and a RecordingClient. MasterAgent builds a whole Agent so its
 * own state trace can be followed into a full pool. Posts are read back through the recording
 * client's taken() list.
 */
#include "agent.h"
#include "status_merge.h"
#include "test_support.h"
#include "trace_record.h"

#include <gtest/gtest.h>


using namespace testing_support;

namespace {

// A local master's Agent with a recording client and buffers of `capacity` traces.
struct MasterAgent {
  // The Agent owns the recording client; client is a borrowed pointer, valid only while agent
  // lives. Intervals of 0.05 s keep the loops quick.
  explicit MasterAgent(std::size_t capacity = Agent::BUFFER_CAPACITY) {
    auto c = std::make_unique<RecordingClient>();
    client = c.get();
    agent = std::make_unique<Agent>(
        AgentTimings{.exit_interval = Seconds(0.05), .exit_timeout = Seconds(1), .report_interval = Seconds(0.05),
                     .status_interval = Seconds(0.05)},
        Agent::Parts{.porting = std::move(c), .collector = std::make_unique<Collector>(capacity)});
  }
  // The buffers live in the Agent's collection, and reporter() is dereferenced unchecked, so these
  // suit only an Agent built with a collector.
  TracePool& pool() { return agent->collection()->buffer(); }
  TextList& status() { return agent->collection()->status_buffer(); }
  TextList& deadlock() { return agent->collection()->deadlock_buffer(); }
  Reporter& reporter() { return *agent->reporter(); }
  RecordingClient* client;
  std::unique_ptr<Agent> agent;
};

// The report loops alone, over a recording client and buffers of `capacity` traces.
struct MasterReporter {
  // Members are built in declaration order, so recording and collection exist before reporter
  // takes them by reference, and reporter is destroyed first.
  explicit MasterReporter(std::size_t capacity = Agent::BUFFER_CAPACITY)
      : collection(capacity),
        reporter(recording, collection,
                 {.report_interval = Seconds(0.05), .status_interval = Seconds(0.05),
                  .status_gather = Seconds(Agent::STATUS_GATHER), .exit_interval = Seconds(0.05)}) {}
  TracePool& pool() { return collection.buffer(); }
  TextList& status() { return collection.status_buffer(); }
  TextList& deadlock() { return collection.deadlock_buffer(); }
  RecordingClient recording;
  RecordingClient* client = &recording;
  Collector collection;
  Reporter reporter;
};

// From the table: the text is trimmed and split on ';'. A piece with exactly one ':' gives a key
// and a value, trimmed only on their outer sides. Pieces with no colon, two colons or nothing are
// dropped. A repeated key keeps its first place and takes the last value.
TEST(ParseTrace, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"operation:send; comm : 1 ;a:b:c;;x:", R"({"operation":"send","comm ":" 1","x":""})"},
      {"  operation:recv;k:1;k:2;j:3 ", R"({"operation":"recv","k":"2","j":"3"})"},
      {"operationA;x:1", R"({"x":"1"})"},
      {"no pairs at all", "{}"},
      {":v;k:", R"({"":"v","k":""})"},
  };
  for (auto& [trace, expected] : cases) EXPECT_EQ(parse_trace(trace).dump(), expected) << trace;
}

TEST(ReportLoops, TraceGroupsInArrivalOrderAtMost256) {
  // Capacity 1000 keeps all 300 traces. The first pass posts the oldest 256, op0 first; the second
  // posts the other 300 - 256 = 44, ending at op299; the third finds nothing and posts nothing.
  MasterReporter m(1000);
  for (int i = 0; i < 300; ++i) m.pool().append("operation:op" + std::to_string(i));
  m.reporter.report_group_info();
  m.reporter.report_group_info();
  m.reporter.report_group_info();
  auto posts = m.client->taken();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].first, m.client->group_info_interface);
  EXPECT_EQ(posts[0].second["group_info_list"].size(), 256u);
  EXPECT_EQ(posts[0].second["group_info_list"][0]["operation"], "op0");
  EXPECT_EQ(posts[1].second["group_info_list"].size(), 44u);
  EXPECT_EQ(posts[1].second["group_info_list"][43]["operation"], "op299");
}

TEST(ReportLoops, DeadlocksNewestFirstInBatchesOf256) {
  MasterReporter m;
  // Deadlocks go out newest first: 299 down to 299 - 255 = 44, then 43 down to 0.
  for (int i = 0; i < 300; ++i) m.deadlock().append(" rank:" + std::to_string(i));
  m.reporter.report_deadlock_info();
  m.reporter.report_deadlock_info();
  m.reporter.report_deadlock_info();
  auto posts = m.client->taken();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].first, m.client->deadlock_info_interface);
  ASSERT_EQ(posts[0].second.size(), 256u);
  EXPECT_EQ(posts[0].second[0]["rank"], "299");
  EXPECT_EQ(posts[0].second[255]["rank"], "44");
  ASSERT_EQ(posts[1].second.size(), 44u);
  EXPECT_EQ(posts[1].second[0]["rank"], "43");
  EXPECT_EQ(posts[1].second[43]["rank"], "0");
}

TEST(StatusMerge, TakesTaskNameOfTheNewestThatHasOne) {
  // Texts are taken newest first, so ranks come out 3, 2, 1. The newest text has no task name, so
  // the next newer one's, middle, is used. The merge consumes the texts, leaving nothing for a
  // second call.
  TextList s;
  s.append(R"({"task_name": "oldest", "rank_info_list": [{"rank": 1}]})");
  s.append(R"({"task_name": "middle", "rank_info_list": [{"rank": 2}]})");
  s.append(R"({"rank_info_list": [{"rank": 3}]})");
  Json merged = merge_statuses(s, Reporter::BATCH_LIMIT);
  ASSERT_TRUE(has_entries(merged));
  EXPECT_EQ(to_json_text(merged), R"({"task_name": "middle", "rank_info_list": [{"rank": 3}, {"rank": 2}, {"rank": 1}]})");
  EXPECT_FALSE(has_entries(merge_statuses(s, Reporter::BATCH_LIMIT))) << "nothing left to merge";
}

// The local master's status pass posts what the merge made, and nothing when it made nothing.
TEST(ReportLoops, StatusPassPostsTheMergeOnceAndNothingWhenEmpty) {
  MasterReporter m;
  m.status().append(R"({"task_name": "t", "rank_info_list": [{"rank": 1}]})");
  m.reporter.report_status_once();
  auto posts = m.client->taken();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].first, m.client->rank_info_interface);
  EXPECT_EQ(to_json_text(posts[0].second), R"({"task_name": "t", "rank_info_list": [{"rank": 1}]})");
  // The second pass finds the list empty; taken() still holds only the first post.
  m.reporter.report_status_once();
  EXPECT_EQ(m.client->taken().size(), 1u) << "nothing to post, nothing posted";
}

TEST(StatusMerge, StatusTextsWithSeveralObjectsOrJunkLoseNothingValid) {
  // A text may hold several objects. Valid ones come out in order within a text, newest text
  // first, so 3, 4 then 1, 2. Leading junk, a non-object and a text with no object are named on
  // stderr, and the unfinished tail is dropped.
  TextList s;
  s.append(R"({"task_name": "t", "rank_info_list": [{"rank": 1}]}{"task_name": "t", "rank_info_list": [{"rank": 2}]})");
  s.append(R"(garbage{"task_name": "t", "rank_info_list": [{"rank": 3}]}[1]{"task_name": "t", "rank_info_list": [{"rank": 4}]}{"broken": )");
  s.append("hello");
  testing::internal::CaptureStderr();
  Json merged = merge_statuses(s, Reporter::BATCH_LIMIT);
  std::string warnings = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(has_entries(merged));
  EXPECT_EQ(to_json_text(merged["rank_info_list"]), R"([{"rank": 3}, {"rank": 4}, {"rank": 1}, {"rank": 2}])");
  EXPECT_NE(warnings.find("hello"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("garbage"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("[1]"), std::string::npos) << warnings;
}

// A status text nested 60,000 deep, cut into the pieces several receives make of it, and a
// valid but nested one: linear work, a bounded log, no deep copy or recursion, and the
// ordinary status behind them still goes out.
TEST(StatusMerge, DeepStatusTextsAreDroppedCheaplyAndQuietly) {
  TextList status;
  std::string deep = R"({"task_name": "t", "rank_info_list": [{"msg": )";
  for (int i = 0; i < 60000; ++i) deep += "{\"a\": ";
  // The deep text is appended in 65536-byte pieces, none of which closes.
  for (std::size_t at = 0; at < deep.size(); at += 65536) status.append(deep.substr(at, 65536));
  std::string nested = R"({"task_name": "t", "rank_info_list": [{"rank": 5, "msg": )";
  for (int i = 0; i < 60000; ++i) nested += "[";
  for (int i = 0; i < 60000; ++i) nested += "]";
  nested += "}]}";
  status.append(nested);
  status.append(R"({"task_name": "t", "rank_info_list": [{"rank": 1, "status": 1}]})");
  testing::internal::CaptureStderr();
  std::vector<Json> merged;
  for (int pass = 0; pass < 3; ++pass)
    if (Json m = merge_statuses(status, Reporter::BATCH_LIMIT); has_entries(m)) merged.push_back(m);
  std::string warnings = testing::internal::GetCapturedStderr();
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(to_json_text(merged[0]["rank_info_list"]), R"([{"rank": 1, "status": 1}])");
  // All the dropped input may cost at most 12 log lines and under 8000 bytes.
  EXPECT_LE(std::count(warnings.begin(), warnings.end(), '\n'), 12) << warnings.substr(0, 2000);
  EXPECT_LT(warnings.size(), 8000u) << "what came from outside is cut in the log";
}

TEST(StatusMerge, BatchLimitIsTestedBeforeEachMessage) {
  TextList status;
  std::string many = R"({"task_name": "t", "rank_info_list": [)";
  for (int i = 0; i < 255; ++i) many += R"({"rank": 0}, )";
  many += R"({"rank": 0}]})";  // 256 entries
  status.append(R"({"task_name": "t", "rank_info_list": [{"rank": 1}, {"rank": 2}]})");
  status.append(R"({"task_name": "t", "rank_info_list": [{"rank": 9}]})");
  status.append(many);
  // Newest first, the 256-entry text fills the first batch alone. The limit is checked before each
  // next text, so the one-entry and two-entry texts wait for the second pass, 1 + 2 = 3, and no
  // text is split.
  Json first = merge_statuses(status, Reporter::BATCH_LIMIT);
  Json second = merge_statuses(status, Reporter::BATCH_LIMIT);
  EXPECT_EQ(first["rank_info_list"].size(), 256u);
  EXPECT_EQ(second["rank_info_list"].size(), 3u);
  EXPECT_FALSE(has_entries(merge_statuses(status, Reporter::BATCH_LIMIT)));
}

TEST(ReportLoops, APostThatThrowsDoesNotStopTheNextPass) {
  MasterReporter m;
  // The first two posts throw and the data they carried is gone, so only the second trace and the
  // second status are expected, two posts in all.
  m.client->throw_first(2);
  m.pool().append("operation:first");
  m.status().append(R"({"task_name": "t", "rank_info_list": [{"rank": 1}]})");
  m.reporter.start();  // the report and status loops; the destructor stops them
  // Waiting until both throws are spent makes sure the second items are appended only after the
  // first ones were taken.
  ASSERT_TRUE(eventually([&] { return m.client->throws_remaining() == 0; }, 2000ms));
  m.pool().append("operation:second");
  m.status().append(R"({"task_name": "t", "rank_info_list": [{"rank": 2}]})");
  ASSERT_TRUE(eventually([&] { return m.client->taken().size() == 2; }, 2000ms));
  std::set<std::string> got;
  for (auto& [iface, data] : m.client->taken()) got.insert(to_json_text(data));
  EXPECT_TRUE(got.count(R"({"task_name": "t", "group_info_list": [{"operation": "second"}]})"));
  EXPECT_TRUE(got.count(R"({"task_name": "t", "rank_info_list": [{"rank": 2}]})"));
}

TEST(ReportLoops, ExitDrainWaitsForThePoolAtMostTimeoutOverInterval) {
  MasterReporter m;
  auto start = std::chrono::steady_clock::now();
  // An empty pool returns at once.
  m.reporter.check_trace_pool(Seconds(1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 40ms) << "an empty pool ends the drain at once";
  m.pool().append("operation:stuck");
  start = std::chrono::steady_clock::now();
  m.reporter.check_trace_pool(Seconds(1));  // 20 waits of 0.05 s
  auto took = std::chrono::steady_clock::now() - start;
  // A 1 s timeout over a 0.05 s interval is 20 waits, so at least 1 s, with 1.5 s bounding the
  // overhead.
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 1500ms);
  Agent other;  // no pool: no report loops, nothing to drain at exit
  EXPECT_EQ(other.reporter(), nullptr);
}

}  // namespace

namespace {
// The local master's own state trace enters a full pool like any other: what it pushes out is
// counted, calls and all, and the count reaches the server with the next payload.
TEST(ReportLoops, OwnStateTraceIntoAFullPoolCountsWhatItPushesOut) {
  // With a pool of one trace, the agent's own state trace pushes out the activity trace already
  // there.
  MasterAgent m(1);
  m.pool().append("operation:activity;rank:3;pid:9;calls:5");
  // With true the state record reads paused, as checked below.
  m.agent->report_state(1234, true);
  m.reporter().report_group_info();
  auto posts = m.client->taken();
  ASSERT_EQ(posts.size(), 1u);
  bool state = false, counted = false;
  // The loss record carries the pushed-out trace's rank and its 5 calls, with cause pool and one
  // trace, in the same payload as the state record.
  for (auto& r : posts[0].second["group_info_list"]) {
    if (r["operation"] == "state") state = r["state"] == "paused";
    if (r["operation"] == "loss")
      counted = r["rank"] == "3" && r["cause"] == "pool" && r["traces"] == "1" && r["calls"] == "5";
  }
  EXPECT_TRUE(state) << posts[0].second.dump();
  EXPECT_TRUE(counted) << posts[0].second.dump();
}
}  // namespace
