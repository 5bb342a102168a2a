// The page's data: the JSON of /api/task/<name>, built from a recorded server file.
#include "job_view.h"
#include "record_values.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {
using Json = JobBook::Json;

// Feeds a recorded server file to the book one line at a time. ASSERT_TRUE in a void helper
// returns only from the helper, so a missing file leaves the book empty and the test's own
// assertions fail afterwards.
void read_record(JobBook& book, const std::string& path) {
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::string line;
  while (std::getline(in, line)) book.take_line(line);
}

// Finds the entry of rank r in a view's ranks array by its rank field rather than by its position;
// nullptr when the rank is absent.
const Json* rank(const Json& view, int r) {
  for (auto& e : view["ranks"])
    if (e["rank"] == r) return &e;
  return nullptr;
}
}  // namespace

// Each test gets a book filled from ui_record.jsonl, and each query passes NOW as the current
// time, which fixes the time-dependent fields such as silence and the plots' window.
class RecordedJobs : public testing::Test {
 protected:
  void SetUp() override { read_record(book, std::string(TEST_DATA_DIR) + "/ui_record.jsonl"); }
  JobBook book{false};
  // 2019.0 lies after the recorded events and is on the same clock as their times, such as 2000.0,
  // 2009.1 and 2018.0.
  static constexpr double NOW = 2019.0;
};

TEST_F(RecordedJobs, TellsATasksSuccessiveJobsApart) {
  // nullopt asks for the newest job of the task.
  auto view = book.task("t", std::nullopt, NOW);
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["job"], 2);
  ASSERT_EQ((*view)["jobs"].size(), 2u);
  // The jobs list has the newest job first, so job 1 is its second entry.
  EXPECT_EQ((*view)["jobs"][1]["job"], 1);
  EXPECT_EQ((*view)["ranks"].size(), 4u);
  EXPECT_EQ((*view)["world"], 4);
  auto first = book.task("t", 1, NOW);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["ranks"].size(), 2u);
  EXPECT_EQ((*first)["ended"], 2000.0) << "ended when the next job's first status came";
  // A job number past the last one, or an unknown task, gives an empty optional rather than an
  // empty view.
  EXPECT_FALSE(book.task("t", 3, NOW));
  EXPECT_FALSE(book.task("nothing", std::nullopt, NOW));
}

TEST_F(RecordedJobs, RanksOverTwoNodesWithTheirDebuggers) {
  auto view = *book.task("t", std::nullopt, NOW);
  struct Case {
    int rank;
    std::string host, posted_by, debugger;
    int pid;
  };
  // Ranks 1 and 3 were posted by the first rank on their node, and each host's ranks use ports
  // 10000 and 10040. The debugger command is built from the rank's own host and port.
  for (auto& c : std::vector<Case>{{0, "10.0.0.1", "rank 0 on 10.0.0.1", "lldb -o 'gdb-remote 10.0.0.1:10000'", 700},
                                   {1, "10.0.0.1", "rank 0 on 10.0.0.1", "lldb -o 'gdb-remote 10.0.0.1:10040'", 701},
                                   {2, "10.0.0.2", "rank 2 on 10.0.0.2", "lldb -o 'gdb-remote 10.0.0.2:10000'", 702},
                                   {3, "10.0.0.2", "rank 2 on 10.0.0.2", "lldb -o 'gdb-remote 10.0.0.2:10040'", 703}}) {
    const Json* e = rank(view, c.rank);
    ASSERT_TRUE(e) << c.rank;
    EXPECT_EQ((*e)["host"], c.host) << c.rank;
    EXPECT_EQ((*e)["posted_by"], c.posted_by) << c.rank;
    EXPECT_EQ((*e)["debugger"], c.debugger) << c.rank;
    EXPECT_EQ((*e)["pid"], c.pid) << c.rank;
    EXPECT_EQ((*e)["status"], 1) << c.rank;
    // The record gives rank r the workload pid 800 + r.
    EXPECT_EQ((*e)["workload_pid"], 800 + c.rank) << c.rank;
  }
  EXPECT_EQ((*rank(view, 3))["silent"], true) << "its activity stopped at 2009.1";
  EXPECT_EQ((*rank(view, 2))["silent"], false);
}

TEST_F(RecordedJobs, ActivityCommunicatorsAndLoss) {
  auto view = *book.task("t", std::nullopt, NOW);
  const Json* a0 = nullptr;
  for (auto& a : view["activity"])
    if (a["rank"] == 0) a0 = &a;
  ASSERT_TRUE(a0);
  // 20 calls in the first of 12 one-second periods.
  EXPECT_NEAR((*a0)["calls_per_second"].get<double>(), 20.0 / 12, 1e-9);
  // in_mpi is averaged over the same 12 periods.
  EXPECT_NEAR((*a0)["in_mpi"].get<double>(), 11.0 / 12, 1e-9);
  ASSERT_EQ((*a0)["mix"].size(), 2u);
  EXPECT_EQ((*a0)["mix"][0], Json({{"call", "MPI_Send"}, {"calls", 12}, {"bytes", 96}}));
  EXPECT_EQ((*a0)["series"].size(), 12u);
  // A minute later none of it is in the plots' window.
  auto later = *book.task("t", std::nullopt, NOW + 120);
  // The activity entries themselves remain; only their series and mix empty out.
  for (auto& a : later["activity"]) {
    EXPECT_TRUE(a["series"].empty());
    EXPECT_TRUE(a["mix"].empty());
  }

  // The world communicator comes first. Its members, like every rank set in the view, are written
  // by format_rank_list.
  ASSERT_EQ(view["comms"].size(), 2u);
  EXPECT_EQ(view["comms"][0]["id"], "world");
  EXPECT_EQ(view["comms"][0]["members"], format_rank_list({0, 1, 2, 3}));
  EXPECT_EQ(view["comms"][1]["members"], format_rank_list({0, 2}));
  // The second communicator is made by MPI_Comm_split and holds ranks 0 and 2.
  EXPECT_EQ(view["comms"][1]["call"], "MPI_Comm_split");

  // Each loss entry gives a rank, the cause and its counts of traces and calls; rank 3 lost traces
  // with no calls.
  EXPECT_EQ(view["loss"], Json::parse(R"([{"rank": 1, "cause": "pool", "traces": 5, "calls": 8},
                                          {"rank": 3, "cause": "library", "traces": 5, "calls": 0}])"));
}

// Four ranks on two nodes: no node's own view covers the whole job, so node is null and the tree
// is merged from the traces of both nodes.
TEST_F(RecordedJobs, HangAcrossTwoNodesAsAMergedTree) {
  auto view = *book.task("t", std::nullopt, NOW);
  auto& hang = view["hang"];
  ASSERT_TRUE(hang.is_object());
  EXPECT_EQ(hang["server"]["verdict"], "cycle");
  EXPECT_EQ(hang["server"]["resolved"], false);
  // made is the time at which the server gave its verdict.
  EXPECT_EQ(hang["server"]["made"], 2018.0);
  EXPECT_TRUE(hang["node"].is_null()) << "no node held the whole job";
  EXPECT_EQ(hang["blocked"], 4);
  // Outermost frame first: main for all four, then two branches.
  ASSERT_EQ(hang["tree"].size(), 1u);
  auto& main = hang["tree"][0];
  EXPECT_EQ(main["frame"], "main (app.c:30)");
  EXPECT_EQ(main["ranks"], format_rank_list({0, 1, 2, 3}));
  EXPECT_EQ(main["count"], 4);
  ASSERT_EQ(main["children"].size(), 2u);
  // Children are split by frame: three ranks share exchange, while rank 2 has its own branch.
  auto& shared = main["children"][0];
  EXPECT_EQ(shared["frame"], "exchange (app.c:12)");
  EXPECT_EQ(shared["ranks"], format_rank_list({0, 1, 3}));
  auto& leaf = shared["children"][0];
  EXPECT_EQ(leaf["call"], "MPI_Recv");
  EXPECT_EQ(leaf["blocked"].size(), 3u);
  // Every field of a blocked call stays a string as in the record, waited included.
  EXPECT_EQ(leaf["blocked"][0], Json({{"rank", "0"}, {"thread", "800"}, {"peer", "1"}, {"tag", "42"}, {"comm", "world"},
                                     {"wildcard", "0"}, {"waited", "10.5"}}));
  // A branch of one rank leads to that rank's debugger.
  auto& alone = main["children"][1];
  EXPECT_EQ(alone["rank"], 2);
  EXPECT_EQ(alone["debugger"], "lldb -o 'gdb-remote 10.0.0.2:10000'");
  // A branch shared by several ranks gets no debugger field.
  EXPECT_FALSE(shared.contains("debugger"));
}

TEST_F(RecordedJobs, AWithdrawnVerdictIsShownResolved) {
  // Job 1's cycle was withdrawn at 1014.1, two seconds after it was made. It is shown resolved,
  // with both entries kept in its history and an empty tree.
  auto view = *book.task("t", 1, NOW);
  auto& server = view["hang"]["server"];
  EXPECT_EQ(server["verdict"], "cycle");
  EXPECT_EQ(server["ranks"], "0,1");
  EXPECT_EQ(server["resolved"], true);
  EXPECT_EQ(server["resolved_at"], 1014.1);
  EXPECT_EQ(server["made"], 1012.1);
  EXPECT_EQ(view["hang"]["tree"].size(), 0u) << "no call is blocked any more";
  EXPECT_EQ(view["hang"]["history"].size(), 2u);
  // The task list sums a task up by its newest job, so it still reports job 2's standing cycle.
  auto tasks = book.tasks(NOW);
  for (auto& t : tasks["tasks"])
    if (t["task"] == "t") {
      EXPECT_EQ(t["hang"], "cycle") << "job 2's hang stands";
    }
}

TEST_F(RecordedJobs, HostileTextIsKeptAsTextAndNamesAreOnlyKeys) {
  // Markup and quotes reach the view through a rank message and a frame name.
  const std::string hostile = "<script>alert(1)</script> & \"quoted\" </li>";
  auto view = *book.task("t", std::nullopt, NOW);
  // The text is kept byte for byte in the view, and escaping is left to the JSON encoding.
  EXPECT_EQ((*rank(view, 2))["msg"], hostile);
  std::string text = view.dump();
  EXPECT_NE(text.find("\\\"quoted\\\""), std::string::npos);  // JSON-escaped, the page shows it as text
  auto& alone = view["hang"]["tree"][0]["children"][1];
  EXPECT_EQ(alone["frame"], hostile + " (evil<b>.c:1)");
  // Newest first; the odd name is a key and nothing else.
  auto tasks = book.tasks(NOW)["tasks"];
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0]["task"], "../../etc/passwd");
  EXPECT_EQ(tasks[1]["task"], "t");
  // A task is found only by its exact name: a prefix of the name finds nothing.
  EXPECT_TRUE(book.task("../../etc/passwd", std::nullopt, NOW));
  EXPECT_FALSE(book.task("../../etc", std::nullopt, NOW));
}

TEST(JobBook, ANewWorkloadBeginsANewJobWhicheverRecordComesFirst) {
  // The next job's workload says it is paused in the debugger before its rank status arrives:
  // that belongs to the new job, not to the one before.
  JobBook book(true);
  // Wraps a list of trace entries in a group_info message for task t.
  auto traces = [](const std::string& list) { return R"({"task_name": "t", "group_info_list": )" + list + "}"; };
  // The first argument of take is the time at which the book receives the message.
  book.take(1, "rank_info", R"({"task_name": "t", "rank_info_list": [{"port": 10000, "rank": 0, "pid": 10, "status": 1, "msg": ""}]})");
  book.take(2, "group_info", traces(R"([{"operation": "state", "rank": "0", "pid": "11", "state": "running"},
      {"operation": "activity", "rank": "0", "pid": "11", "world": "1", "period": "1.0", "calls": "3", "inmpi": "0", "dropped": "0"}])"));
  // At time 9 a state with another workload pid (21 where job 1 had 11) arrives before any rank
  // status, and the book opens job 2 for it.
  book.take(9, "group_info", traces(R"([{"operation": "state", "rank": "0", "pid": "21", "state": "paused"}])"));
  auto newest = book.task("t", std::nullopt, 9);
  ASSERT_TRUE(newest);
  EXPECT_EQ((*newest)["job"], 2);
  EXPECT_EQ((*newest)["ranks"][0]["state"], "paused");
  // Job 1 keeps the running state it had.
  EXPECT_EQ((*book.task("t", 1, 9))["ranks"][0]["state"], "running");
  // The status that follows has pid 20 and joins job 2 rather than starting a third job.
  book.take(10, "rank_info", R"({"task_name": "t", "rank_info_list": [{"port": 10000, "rank": 0, "pid": 20, "status": 1, "msg": ""}]})");
  EXPECT_EQ((*book.task("t", std::nullopt, 10))["job"], 2) << "its status joins it";
  EXPECT_EQ((*book.task("t", std::nullopt, 10))["ranks"][0]["pid"], 20);
}

TEST(JobBook, AKilledJobKeepsTheVerdictItHadWhileItRan) {
  // Both ranks wait for each other, then the job is killed: its ranks fall silent together. What
  // the server said while the job ran stands; their silence doesn't turn it into another verdict.
  JobBook book(true);
  // Activity with no calls and inmpi 1, for a world of two ranks: the rank sits in MPI and does
  // nothing else.
  auto activity = [](int rank) {
    return R"({"operation": "activity", "rank": ")" + std::to_string(rank) + R"(", "pid": ")" + std::to_string(50 + rank) +
           R"(", "world": "2", "period": "1.0", "calls": "0", "inmpi": "1", "dropped": "0"})";
  };
  // Rank r reports waiting in MPI_Recv on rank r^1 (0 on 1, 1 on 0), so the two reports form a
  // cycle.
  auto report = [](int rank) {
    return R"({"id": ")" + std::to_string(rank) + R"(.0.1", "call": "MPI_Recv", "rank": ")" + std::to_string(rank) +
           R"(", "thread": "7", "pid": ")" + std::to_string(50 + rank) + R"(", "waited": "10.2", "interval": "10.0", "peer": ")" +
           std::to_string(rank ^ 1) + R"(", "tag": "1", "comm": "world"})";
  };
  std::vector<JobBook::Json> made;
  double t = 1;
  // Twelve seconds of activity from both ranks, with the deadlock reports arriving at 11. The tick
  // half a second after each message lets the book make its verdicts, and take_due collects any
  // that were made.
  for (; t <= 12; t += 1) {
    book.take(t, "group_info", R"({"task_name": "t", "group_info_list": [)" + activity(0) + ", " + activity(1) + "]}");
    if (t == 11) book.take(t, "deadlock", "[" + report(1) + ", " + report(0) + "]");
    book.tick(t + 0.5);
    for (auto& [_, v] : book.take_due()) made.push_back(v);
  }
  // Those twelve seconds give exactly one verdict.
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]["verdict"], "cycle");
  // After that no messages come, only ticks every quarter second up to 60, while both ranks stay
  // silent.
  for (; t < 60; t += 0.25) {
    book.tick(t);
    for (auto& [_, v] : book.take_due()) made.push_back(v);
  }
  // The silence adds no second verdict; on failure the message shows the last one.
  EXPECT_EQ(made.size(), 1u) << made.back().dump();
  auto view = *book.task("t", std::nullopt, t);
  EXPECT_EQ(view["hang"]["server"]["verdict"], "cycle");
  EXPECT_EQ(view["hang"]["server"]["resolved"], false);
  // The job is marked ended, with the silence of every rank as its reason.
  EXPECT_EQ(view["end_reason"], "every rank stopped sending");
  // A job that was only late comes back, diagnosed afresh.
  book.take(t, "group_info", R"({"task_name": "t", "group_info_list": [)" + activity(0) + "]}");
  // ended goes back to null as soon as one rank's activity comes in again.
  EXPECT_TRUE((*book.task("t", std::nullopt, t))["ended"].is_null());
}
