#include "agent.h"
#include "loss.h"
#include "test_support.h"

#include <gtest/gtest.h>

using namespace testing_support;

namespace {

// Per rank and cause: a trace counts once, an activity record its calls too, and a loss record
// that was itself lost counts again under its own cause, so that no count goes with it.
TEST(LossCounter, CountsTracesAndCallsPerRankAndCause) {
  LossCounter loss;
  loss.add_trace_text("operation:activity;rank:3;pid:9;world:4;period:1.0;calls:12;inmpi:0;dropped:0;detail:", "pool");
  loss.add_trace_text("operation:comm_free;rank:3;comm:world.1", "pool");
  loss.add("5", "backlog", 2, 7);
  loss.add("5", "backlog", 0, 0);  // nothing lost: no record
  loss.add_records(Json::parse(R"([
      {"operation": "activity", "rank": "1", "calls": "4"},
      {"operation": "finalized", "rank": "1"},
      {"operation": "loss", "rank": "3", "cause": "pool", "traces": "2", "calls": "12"}])"),
                   "uncertain");
  EXPECT_EQ(to_json_text(loss.take()),
            R"([{"operation": "loss", "rank": "1", "cause": "uncertain", "traces": "2", "calls": "4"}, )"
            R"({"operation": "loss", "rank": "3", "cause": "pool", "traces": "4", "calls": "24"}, )"
            R"({"operation": "loss", "rank": "5", "cause": "backlog", "traces": "2", "calls": "7"}])");
  EXPECT_EQ(to_json_text(loss.take()), "[]") << "each count goes out once";
}

// The event traces a rank's library could not send (its `dropped`) go out as a loss record in
// the same payload as the activity record that told them.
TEST(LossCounter, TheLibrarysDropsReachTheServerWithTheActivityThatCountsThem) {
  auto client = std::make_unique<RecordingClient>();
  RecordingClient* posts = client.get();
  Agent agent(AgentTimings{}, Agent::Parts{.porting = std::move(client), .root_dir = {}, .work_directory = {},
                                           .collector = std::make_unique<Collector>(Agent::BUFFER_CAPACITY)});
  agent.collection()->buffer().append("operation:activity;rank:2;pid:9;world:4;period:1.0;calls:5;inmpi:0;dropped:3;detail:");
  agent.collection()->buffer().append("operation:activity;rank:1;pid:8;world:4;period:1.0;calls:5;inmpi:0;dropped:0;detail:");
  agent.reporter()->report_group_info();
  agent.reporter()->report_group_info();  // nothing new: no post
  auto taken = posts->taken();
  ASSERT_EQ(taken.size(), 1u);
  auto& list = taken[0].second["group_info_list"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].dump(), R"({"operation":"loss","rank":"2","cause":"library","traces":"3","calls":"0"})");
}

}  // namespace
