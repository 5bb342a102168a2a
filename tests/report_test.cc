#include "agent.h"
#include "test_support.h"

#include <gtest/gtest.h>


using namespace testing_support;

namespace {

struct MasterAgent {
  Agent agent{AgentTimings{.exit_interval = Seconds(0.05), .exit_timeout = Seconds(1),
                           .report_interval = Seconds(0.05), .status_interval = Seconds(0.05)}};
  RecordingClient* client;
  MasterAgent() {
    auto c = std::make_unique<RecordingClient>();
    client = c.get();
    agent.porting = std::move(c);
    agent.buffer = std::make_unique<TracePool>(Agent::BUFFER_CAPACITY);
    agent.status_buffer = std::make_unique<TextList>();
    agent.deadlock_buffer = std::make_unique<TextList>();
  }
};

TEST(ParseTrace, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"operation:send; comm : 1 ;a:b:c;;x:", R"({"operation":"send","comm ":" 1","x":""})"},
      {"  operation:recv;k:1;k:2;j:3 ", R"({"operation":"recv","k":"2","j":"3"})"},
      {"operationA;x:1", R"({"x":"1"})"},
      {"no pairs at all", "{}"},
      {":v;k:", R"({"":"v","k":""})"},
  };
  for (auto& [trace, expected] : cases) EXPECT_EQ(Agent::parse_trace(trace).dump(), expected) << trace;
}

TEST(ReportLoops, TraceGroupsInArrivalOrderAtMost256) {
  MasterAgent m;
  m.agent.buffer = std::make_unique<TracePool>(1000);
  for (int i = 0; i < 300; ++i) m.agent.buffer->append("operation:op" + std::to_string(i));
  m.agent.report_group_info();
  m.agent.report_group_info();
  m.agent.report_group_info();
  auto posts = m.client->taken();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].first, m.client->group_info_interface);
  EXPECT_EQ(posts[0].second["group_info_list"].size(), 256u);
  EXPECT_EQ(posts[0].second["group_info_list"][0]["operation"], "op0");
  EXPECT_EQ(posts[1].second["group_info_list"].size(), 44u);
  EXPECT_EQ(posts[1].second["group_info_list"][43]["operation"], "op299");
}

TEST(ReportLoops, DeadlocksNewestFirstInBatchesOf256) {
  MasterAgent m;
  for (int i = 0; i < 300; ++i) m.agent.deadlock_buffer->append(" rank:" + std::to_string(i));
  m.agent.report_deadlock_info();
  m.agent.report_deadlock_info();
  m.agent.report_deadlock_info();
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

TEST(ReportLoops, StatusMergeTakesTaskNameOfTheNewestThatHasOne) {
  MasterAgent m;
  auto& s = *m.agent.status_buffer;
  s.append(R"({"task_name": "oldest", "rank_info_list": [{"rank": 1}]})");
  s.append(R"({"task_name": "middle", "rank_info_list": [{"rank": 2}]})");
  s.append(R"({"rank_info_list": [{"rank": 3}]})");
  m.agent.report_status_once();
  auto posts = m.client->taken();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].first, m.client->rank_info_interface);
  EXPECT_EQ(to_json_text(posts[0].second),
            R"({"task_name": "middle", "rank_info_list": [{"rank": 3}, {"rank": 2}, {"rank": 1}]})");
  m.agent.report_status_once();
  EXPECT_EQ(m.client->taken().size(), 1u) << "nothing to post, nothing posted";
}

TEST(ReportLoops, StatusTextsWithSeveralObjectsOrJunkLoseNothingValid) {
  MasterAgent m;
  auto& s = *m.agent.status_buffer;
  s.append(R"({"task_name": "t", "rank_info_list": [{"rank": 1}]}{"task_name": "t", "rank_info_list": [{"rank": 2}]})");
  s.append(R"(garbage{"task_name": "t", "rank_info_list": [{"rank": 3}]}[1]{"task_name": "t", "rank_info_list": [{"rank": 4}]}{"broken": )");
  s.append("hello");
  testing::internal::CaptureStderr();
  m.agent.report_status_once();
  std::string warnings = testing::internal::GetCapturedStderr();
  auto posts = m.client->taken();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(to_json_text(posts[0].second["rank_info_list"]), R"([{"rank": 3}, {"rank": 4}, {"rank": 1}, {"rank": 2}])");
  EXPECT_NE(warnings.find("hello"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("garbage"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("[1]"), std::string::npos) << warnings;
}

TEST(ReportLoops, StatusBatchLimitIsTestedBeforeEachMessage) {
  MasterAgent m;
  std::string many = R"({"task_name": "t", "rank_info_list": [)";
  for (int i = 0; i < 255; ++i) many += R"({"rank": 0}, )";
  many += R"({"rank": 0}]})";  // 256 entries
  m.agent.status_buffer->append(R"({"task_name": "t", "rank_info_list": [{"rank": 1}, {"rank": 2}]})");
  m.agent.status_buffer->append(R"({"task_name": "t", "rank_info_list": [{"rank": 9}]})");
  m.agent.status_buffer->append(many);
  m.agent.report_status_once();
  m.agent.report_status_once();
  auto posts = m.client->taken();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].second["rank_info_list"].size(), 256u);
  EXPECT_EQ(posts[1].second["rank_info_list"].size(), 3u);
}

TEST(ReportLoops, APostThatThrowsDoesNotStopTheNextPass) {
  auto* m = new MasterAgent;  // the loop threads never end
  m->client->throw_first(2);
  m->agent.buffer->append("operation:first");
  m->agent.status_buffer->append(R"({"task_name": "t", "rank_info_list": [{"rank": 1}]})");
  std::thread([m] { m->agent.report(); }).detach();
  std::thread([m] { m->agent.report_start_status(); }).detach();
  ASSERT_TRUE(eventually([&] { return m->client->throws_remaining() == 0; }, 2000ms));
  m->agent.buffer->append("operation:second");
  m->agent.status_buffer->append(R"({"task_name": "t", "rank_info_list": [{"rank": 2}]})");
  ASSERT_TRUE(eventually([&] { return m->client->taken().size() == 2; }, 2000ms));
  std::set<std::string> got;
  for (auto& [iface, data] : m->client->taken()) got.insert(to_json_text(data));
  EXPECT_TRUE(got.count(R"({"task_name": "t", "group_info_list": [{"operation": "second"}]})"));
  EXPECT_TRUE(got.count(R"({"task_name": "t", "rank_info_list": [{"rank": 2}]})"));
}

TEST(ReportLoops, ExitDrainWaitsForThePoolAtMostTimeoutOverInterval) {
  MasterAgent m;
  auto start = std::chrono::steady_clock::now();
  m.agent.check_trace_pool(Seconds(1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 40ms) << "an empty pool ends the drain at once";
  m.agent.buffer->append("operation:stuck");
  start = std::chrono::steady_clock::now();
  m.agent.check_trace_pool(Seconds(1));  // 20 waits of 0.05 s
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 1500ms);
  Agent other;  // no pool: returns at once
  start = std::chrono::steady_clock::now();
  other.check_trace_pool(Seconds(60));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 40ms);
}

}  // namespace
