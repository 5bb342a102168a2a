// Whole MPI jobs under the agents: real mpirun, real lldb-server and lldb, the interception
// library in the workload, the reference server at the end of the road.
#include "test_support.h"
#include "utils.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

using namespace testing_support;
using PlainJson = nlohmann::json;

namespace {

constexpr int RANKS = 4;

// Parameters: the launcher ("mpirun", or "srun" on the private Slurm cluster that
// scripts/slurm-cluster runs these tests in) and the reporting mode.
class MpiJob : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {
 protected:
  void SetUp() override {
    if (launcher() == "srun" && !std::getenv("SLURM_CONF"))
      GTEST_SKIP() << "needs the private Slurm cluster: run under scripts/slurm-cluster run";
  }
  void TearDown() override {
    // The steps' processes live under slurmstepd, not under the test: end them here, or a
    // deadlocked job would spin through the next test.
    if (launcher() != "srun") return;
    kill_processes_with_env("SLURM_CONF", std::getenv("SLURM_CONF"), "SLURM_JOB_ID");
    // The next job's step starts only once this one is cleaned up.
    Process cancel({"/usr/bin/scancel", "--full", "--signal=KILL", "--user=root"});
    cancel.wait(10000ms);
    eventually([] {
      Process queue({"/usr/bin/squeue", "-h", "-t", "all", "-o", "%T"});
      queue.wait(10000ms);
      std::string states = queue.out();
      return states.find("RUNNING") == std::string::npos && states.find("COMPLETING") == std::string::npos;
    }, 30000ms);
  }
  const std::string& launcher() const { return std::get<0>(GetParam()); }
  const std::string& mode() const { return std::get<1>(GetParam()); }

  AgentRoot root{true};
  PortingServer server{root.server_dir()};

  std::unique_ptr<Process> start_job(const std::string& program, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv =
        launcher() == "srun"
            ? std::vector<std::string>{"/usr/bin/srun", "--mpi=pmix", "-n", std::to_string(RANKS), "--overcommit"}
            : std::vector<std::string>{"/usr/bin/mpirun", "--allow-run-as-root", "--oversubscribe", "-np",
                                       std::to_string(RANKS)};
    for (std::string a : {root.agent().string(), std::string("-a"), std::string("127.0.0.1"), std::string("-p"),
                          std::to_string(server.port()), std::string("-n"), std::string("job"), std::string("-m"),
                          mode()})
      argv.push_back(a);
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(program);
    return std::make_unique<Process>(argv, with_timings({}, "launch_test=1,linger=60"));
  }

  // Rank -> its latest status entry, from every rank-status payload the server took.
  std::map<int, PlainJson> statuses() {
    std::map<int, PlainJson> out;
    for (auto& p : server.payloads("rank_info")) {
      PlainJson payload = PlainJson::parse(p);
      for (auto& e : payload["rank_info_list"])
        if (e["rank"].is_number()) out[e["rank"].get<int>()] = e;
    }
    return out;
  }

  std::vector<PlainJson> records_of(const std::string& destination) {
    std::vector<PlainJson> out;
    for (auto& p : server.payloads(destination)) {
      PlainJson j = PlainJson::parse(p);
      PlainJson list = destination == "deadlock" ? j : j["group_info_list"];
      if (list.is_array())
        for (auto& r : list) out.push_back(r);
    }
    return out;
  }
};

TEST_P(MpiJob, EveryRankIsDebuggedToTheEndAndItsTracesArrive) {
  auto job = start_job(MPI_EXAMPLE);
  ASSERT_TRUE(eventually([&] { return statuses().size() == RANKS; }, 30000ms)) << job->out() << job->err();
  std::vector<std::unique_ptr<Process>> debuggers;
  std::set<int> ports;
  for (auto& [rank, e] : statuses()) {
    EXPECT_EQ(e["status"], 1) << e;
    int port = e["port"].get<int>();
    ports.insert(port);
    debuggers.push_back(std::make_unique<Process>(std::vector<std::string>{
        "/usr/bin/lldb", "-b", "-o", "gdb-remote 127.0.0.1:" + std::to_string(port), "-o", "continue"}));
  }
  EXPECT_EQ(ports.size(), static_cast<std::size_t>(RANKS)) << "each rank has a port of its own";
  for (auto& d : debuggers) {
    ASSERT_TRUE(d->wait(60000ms));
    EXPECT_NE(d->out().find("exited with status = 0"), std::string::npos) << d->out();
  }
  // Each rank's communicator and its activity reach the server.
  ASSERT_TRUE(eventually([&] {
    std::set<std::string> created, summarized;
    for (auto& r : records_of("group_info")) {
      if (r.value("operation", "") == "comm_create") created.insert(r.value("rank", ""));
      if (r.value("operation", "") == "summary" && r.value("call", "") == "MPI_Send") summarized.insert(r.value("rank", ""));
    }
    return created.size() == RANKS && summarized.size() == RANKS;
  }, 20000ms)) << server.payloads("group_info").size();
  for (auto& r : records_of("group_info"))
    if (r.value("operation", "") == "comm_create") {
      int rank = std::stoi(r.value("rank", "-1"));
      EXPECT_EQ(r["members"], rank < 2 ? "0,1" : "2,3") << r;
    }
}

TEST_P(MpiJob, DeadlockIsReported) {
  auto job = start_job(MPI_DEADLOCK, {"-t", "10"});
  ASSERT_TRUE(eventually([&] { return statuses().size() == RANKS; }, 30000ms)) << job->out() << job->err();
  std::vector<std::unique_ptr<Process>> debuggers;
  for (auto& [rank, e] : statuses())
    debuggers.push_back(std::make_unique<Process>(std::vector<std::string>{
        "/usr/bin/lldb", "-b", "-o", "gdb-remote 127.0.0.1:" + std::to_string(e["port"].get<int>()), "-o",
        "continue"}));
  // Each report leaves the rank within about a second of the threshold and reaches the
  // server a second or so later: "waited" shows how long after the wait began it was made.
  ASSERT_TRUE(eventually([&] { return records_of("deadlock").size() >= RANKS; }, 30000ms));
  std::set<std::string> ranks;
  for (auto& r : records_of("deadlock")) {
    EXPECT_EQ(r["call"], "MPI_Recv");
    EXPECT_EQ(r["tag"], "42");
    EXPECT_EQ(r["comm"], "world");
    EXPECT_EQ(std::stoi(r.value("peer", "-1")), std::stoi(r.value("rank", "-1")) ^ 1) << r;
    EXPECT_GE(std::stoi(r.value("waited", "0")), 10);
    EXPECT_LE(std::stoi(r.value("waited", "0")), 12);
    ranks.insert(r.value("rank", ""));
  }
  EXPECT_EQ(ranks.size(), static_cast<std::size_t>(RANKS)) << "once per stuck call";
}

INSTANTIATE_TEST_SUITE_P(Mpirun, MpiJob, ::testing::Combine(::testing::Values("mpirun"), ::testing::Values("cli", "web")));
INSTANTIATE_TEST_SUITE_P(Slurm, MpiJob, ::testing::Combine(::testing::Values("srun"), ::testing::Values("cli", "web")));

TEST(TwoNodes, EachLocalMasterGathersItsOwnNode) {
  AgentRoot root(true);
  PortingServer server(root.server_dir());
  std::vector<std::unique_ptr<Process>> agents;
  // Node A reports in web mode, node B in cli mode, so the server shows who gathered whom.
  for (int rank = 0; rank < 4; ++rank) {
    std::string mode = rank < 2 ? "web" : "cli";
    auto env = ompi_ranks(rank, rank % 2, 2, 4);
    agents.push_back(std::make_unique<Process>(
        std::vector<std::string>{root.agent().string(), "-a", "127.0.0.1", "-p", std::to_string(server.port()), "-n",
                                 "job", "-m", mode, test_app(), "30"},
        with_timings(env, "launch_test=1,linger=60")));
  }
  auto channel_of = [&](int rank) {
    std::string found;
    for (auto& r : server.records())
      if (r.at("destination") == "rank_info" &&
          r.at("payload").find("\"rank\": " + std::to_string(rank) + ",") != std::string::npos)
        found = r.at("channel");
    return found;
  };
  ASSERT_TRUE(eventually([&] {
    return channel_of(0) == "web" && channel_of(1) == "web" && channel_of(2) == "cli" && channel_of(3) == "cli";
  }, 20000ms));
  EXPECT_TRUE(fs::exists(root.rank_dir(0) / "server.sock"));
  EXPECT_TRUE(fs::exists(root.rank_dir(2) / "server.sock"));
  EXPECT_FALSE(fs::exists(root.rank_dir(1) / "server.sock"));
}

TEST(Interception, ProgramsWithoutMpiRunAsWithoutTheLibrary) {
  for (bool preload : {false, true}) {
    std::map<std::string, std::string> env{{"ROOT_DIR", "/nonexistent"}};
    if (preload) env["LD_PRELOAD"] = VOSTRA_LIB;
    Process p({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, env);
    auto status = p.wait(5000ms);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 3);
    EXPECT_EQ(p.out(), "out\n");
    EXPECT_EQ(p.err(), "err\n");
  }
}

TEST(Interception, MpiProgramWithoutRootDirRunsUntraced) {
  Process p({"/usr/bin/mpirun", "--allow-run-as-root", "--oversubscribe", "-np", "2", MPI_EXAMPLE},
            {{"LD_PRELOAD", VOSTRA_LIB}, {"ROOT_DIR", "<unset>"}});
  auto status = p.wait(60000ms);
  ASSERT_TRUE(status) << p.err();
  EXPECT_EQ(*status, 0) << p.err();
  EXPECT_NE(p.out().find("mpi_example done on 2 ranks"), std::string::npos) << p.out() << p.err();
}

}  // namespace
