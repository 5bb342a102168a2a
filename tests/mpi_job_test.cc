// Whole MPI jobs under the agents: real mpirun, real lldb-server and lldb, the interception
// library in the workload, the reference server at the end of the road.
#include "test_support.h"
#include "trace_codec.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <iostream>
#include <set>
#include <thread>

using namespace testing_support;
using PlainJson = nlohmann::json;

namespace {

constexpr int RANKS = 4;

struct RankStatus {
  std::string channel;  // "cli" or "web": the mode of the local master that posted it
  PlainJson entry;
};

// Rank -> its latest status entry, from every rank-status payload the server took.
std::map<int, RankStatus> rank_statuses(const PortingServer& server) {
  std::map<int, RankStatus> out;
  for (auto& r : server.records()) {
    if (r.at("destination") != "rank_info") continue;
    PlainJson payload = PlainJson::parse(r.at("payload"));
    for (auto& e : payload["rank_info_list"])
      if (e["rank"].is_number()) out[e["rank"].get<int>()] = {r.at("channel"), e};
  }
  return out;
}

// The records of every payload to `destination` ("group_info" or "deadlock") the server took.
std::vector<PlainJson> records_in(const PortingServer& server, const std::string& destination) {
  std::vector<PlainJson> out;
  for (auto& p : server.payloads(destination)) {
    PlainJson j = PlainJson::parse(p);
    PlainJson list = destination == "deadlock" ? j : j["group_info_list"];
    if (list.is_array())
      for (auto& r : list) out.push_back(r);
  }
  return out;
}

// The steps' processes live under slurmstepd, not under the test: end them after each job, or
// a deadlocked job would spin through the next test.
void end_slurm_jobs() {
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

// Parameters: the launcher ("mpirun", "srun" on the private Slurm cluster that scripts/slurm-cluster
// runs these tests in, both with Open MPI programs, or "mpiexec.mpich" with MPICH programs, also in
// its port mode) and the reporting mode.
class MpiJob : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {
 protected:
  void SetUp() override {
    if (launcher() == "srun" && !std::getenv("SLURM_CONF"))
      GTEST_SKIP() << "needs the private Slurm cluster: run under scripts/slurm-cluster run";
  }
  void TearDown() override {
    if (launcher() == "srun") end_slurm_jobs();
  }
  const std::string& launcher() const { return std::get<0>(GetParam()); }
  const std::string& mode() const { return std::get<1>(GetParam()); }
  bool mpich() const { return launcher().starts_with("mpiexec.mpich"); }

  AgentRoot root{true};
  PortingServer server{root.server_dir()};

  // An MPI program of the tests, built for the launcher's MPI family.
  std::string program(const std::string& name) const {
    return std::string(MPI_PROGRAM_DIR) + "/" + name + (mpich() ? "-mpich" : "");
  }

  std::unique_ptr<Process> start_job(const std::string& program_name, std::vector<std::string> extra = {},
                                     std::vector<std::string> program_args = {}) {
    std::vector<std::string> argv;
    if (launcher() == "srun")
      argv = {"/usr/bin/srun", "--mpi=pmix", "-n", std::to_string(ranks_), "--overcommit"};
    else if (launcher() == "mpirun")
      argv = {"/usr/bin/mpirun", "--allow-run-as-root", "--oversubscribe", "-np", std::to_string(ranks_)};
    else if (launcher() == "mpiexec.mpich")
      // As a user runs it: the agents learn their ranks from the PMI variables, and each rank's
      // PMI reaches the launcher through its agent's relay.
      argv = {"/usr/bin/mpiexec.mpich", "-n", std::to_string(ranks_)};
    else
      // The launcher's port mode: no PMI_FD to relay, the rank is PMI_ID, and the workload
      // reaches the launcher's own port.
      argv = {"/usr/bin/mpiexec.mpich", "-pmi-port", "-n", std::to_string(ranks_)};
    for (std::string a : {root.agent().string(), std::string("-a"), std::string("127.0.0.1"), std::string("-p"),
                          std::to_string(server.port()), std::string("-n"), std::string("job"), std::string("-m"),
                          mode()})
      argv.push_back(a);
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(program(program_name));
    argv.insert(argv.end(), program_args.begin(), program_args.end());
    return std::make_unique<Process>(argv, with_timings(job_env_, timings_));
  }

  // Waits for every rank's status and lets a debugger continue each rank.
  void continue_every_rank(Process& job, std::chrono::milliseconds patience = 30000ms) {
    ASSERT_TRUE(eventually([&] { return statuses().size() == static_cast<std::size_t>(ranks_); }, patience))
        << job.out() << job.err();
    for (auto& [rank, e] : statuses())
      debuggers_.push_back(std::make_unique<Process>(std::vector<std::string>{
          "/usr/bin/lldb", "-b", "-o", "gdb-remote 127.0.0.1:" + std::to_string(e["port"].get<int>()), "-o",
          "continue"}));
  }
  std::vector<std::unique_ptr<Process>> debuggers_;
  std::string timings_ = "launch_test=1,linger=60";
  std::map<std::string, std::string> job_env_;  // set in the launcher's environment
  int ranks_ = RANKS;

  // Rank -> its latest status entry, from every rank-status payload the server took.
  std::map<int, PlainJson> statuses() {
    std::map<int, PlainJson> out;
    for (auto& [rank, s] : rank_statuses(server)) out[rank] = s.entry;
    return out;
  }

  std::vector<PlainJson> records_of(const std::string& destination) { return records_in(server, destination); }
};

// What the interception library records doesn't depend on the reporting mode or the launcher:
// these jobs run once per MPI family.
// Their lock-wait interval is a second: `-t 10` scaled by 0.1.
class LibraryJob : public MpiJob {
 protected:
  friend void StacksWithoutDebuginfoServers(LibraryJob&, const std::string&, const std::vector<std::string>&);
  LibraryJob() { timings_ = "launch_test=1,linger=60,deadlock_scale=0.1"; }

  // Runs a case of mpi_hangs (or another program) with `-t 10` until the server holds `wanted`
  // deadlock reports (not withdrawals); returns them by rank, values decoded.
  std::map<int, std::map<std::string, std::string>> hang(const std::string& program, const std::string& which,
                                                         std::size_t wanted = RANKS) {
    job_ = start_job(program, {"-t", "10"}, which.empty() ? std::vector<std::string>{} : std::vector<std::string>{which});
    continue_every_rank(*job_);
    std::map<int, std::map<std::string, std::string>> by_rank;
    bool all = eventually([&] {
      by_rank.clear();
      std::set<std::string> withdrawn;
      auto records = records_of("deadlock");
      for (auto& r : records)
        if (r.contains("resolved")) withdrawn.insert(r.value("id", ""));
      for (auto& r : records) {
        // MPI_Init may take longer than a second under the debugger: such reports are withdrawn.
        if (!r.contains("call") || r.contains("resolved") || withdrawn.count(r.value("id", "")) ||
            r.value("call", "").rfind("MPI_Init", 0) == 0)
          continue;
        std::map<std::string, std::string> decoded;
        for (auto& [k, v] : r.items()) decoded[k] = trace_codec::decode(v.get<std::string>());
        by_rank[std::stoi(decoded["rank"])] = decoded;
      }
      return by_rank.size() >= wanted;
    }, 30000ms);
    std::string seen;
    for (auto& r : records_of("deadlock")) seen += r.value("id", "") + " " + r.value("call", "") + " " + r.value("resolved", "") + "\n";
    EXPECT_TRUE(all) << by_rank.size() << " reports of\n" << seen;
    return by_rank;
  }
  // The id of the communicator `rank` made with these members.
  std::string comm_id(int rank, const std::string& members) {
    std::string id;
    eventually([&] {
      for (auto& r : records_of("group_info"))
        if (r.value("operation", "") == "comm_create" && r.value("rank", "") == std::to_string(rank) &&
            r.value("members", "") == members)
          id = r.value("comm", "");
      return !id.empty();
    }, 10000ms);
    return id;
  }
  std::unique_ptr<Process> job_;
};

// Each report: the call, where it waits and since when, and the stack of its caller.
void expect_report(std::map<std::string, std::string>& r, const std::string& call,
                   const std::map<std::string, std::string>& fields, const std::string& caller,
                   const std::string& source) {
  EXPECT_EQ(r["call"], call) << r["rank"];
  for (auto& [k, v] : fields) EXPECT_EQ(r[k], v) << r["rank"] << " " << call << " " << k;
  EXPECT_EQ(r["interval"], "1.0");
  EXPECT_GE(std::stod(r["waited"]), 1.0) << r["rank"];
  EXPECT_LE(std::stod(r["waited"]), 3.0) << r["rank"];
  EXPECT_NE(r["frame0"].find(caller), std::string::npos) << r["rank"] << " " << r["frame0"];
  EXPECT_NE(r["frame0"].find(source + ":"), std::string::npos) << r["rank"] << " " << r["frame0"];
  EXPECT_FALSE(r["frame1"].empty()) << r["rank"] << ": the stack goes on above the caller";
  EXPECT_EQ(r["id"].rfind(r["rank"] + ".", 0), 0u) << r["id"];
}

TEST_P(LibraryJob, BlockedPointToPointCallsAreNamedWithTheirStack) {
  auto r = hang("mpi_hangs", "p2p");
  expect_report(r[0], "MPI_Recv", {{"peer", "1"}, {"peer_local", "1"}, {"tag", "42"}, {"wildcard", "0"},
                                   {"comm", "world"}, {"comm_size", "4"}, {"members", "0-3"}}, "p2p", "mpi_hangs.c");
  expect_report(r[1], "MPI_Ssend", {{"peer", "2"}, {"tag", "7"}, {"comm", "world"}}, "p2p", "mpi_hangs.c");
  expect_report(r[2], "MPI_Waitall", {{"wait", "all"}}, "p2p", "mpi_hangs.c");
  EXPECT_NE(r[2]["requests"].find("MPI_Irecv/3/5/world/-"), std::string::npos) << r[2]["requests"];
  expect_report(r[3], "MPI_Recv", {{"wildcard", "1"}, {"tag", "any"}, {"comm", comm_id(3, "2,3")},
                                   {"comm_size", "2"}, {"members", "2-3"}}, "p2p", "mpi_hangs.c");
  EXPECT_FALSE(r[3].count("peer"));
  EXPECT_NE(r[0]["frame1"].find("main (") , std::string::npos) << r[0]["frame1"];
}

// A job whose environment names debuginfod servers (Debian offers one; users set it for gdb):
// the stacks of its reports come from what this machine has, and no server is ever asked, even
// one that takes connections and never answers.
void StacksWithoutDebuginfoServers(LibraryJob& job, const std::string& program,
                                   const std::vector<std::string>& in_frame0) {
  auto silent = bind_loopback();
  ASSERT_TRUE(silent);
  ASSERT_EQ(::listen(silent->fd.get(), 64), 0);
  job.job_env_["DEBUGINFOD_URLS"] = "http://127.0.0.1:" + std::to_string(silent->port) + "/";
  auto r = job.hang(program, "p2p");
  for (auto& [rank, report] : r) {  // hang() has checked that every rank reported
    for (auto& text : in_frame0) EXPECT_NE(report["frame0"].find(text), std::string::npos) << rank << " " << report["frame0"];
    EXPECT_NE(report["frame1"].find("main"), std::string::npos) << rank << " " << report["frame1"];
  }
  pollfd waiting{silent->fd.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "a debuginfod client connected from the workload";
}

// No debug information on this machine: the program's own symbols name the frames.
TEST_P(LibraryJob, StacksOfAProgramWithoutDebugInformationAskNoServer) {
  StacksWithoutDebuginfoServers(*this, "mpi_hangs-nodebug", {"p2p in mpi_hangs-nodebug"});
}

// Debug information split off beside the program, behind a debug link: found there.
TEST_P(LibraryJob, StacksOfAProgramWithLinkedDebugInformationAskNoServer) {
  StacksWithoutDebuginfoServers(*this, "mpi_hangs-linked", {"p2p (", "mpi_hangs.c:"});
}

TEST_P(LibraryJob, BlockedCollectivesNameTheirRootsAndRequests) {
  auto r = hang("mpi_hangs", "collectives");
  std::string low = comm_id(0, "0,1"), high = comm_id(2, "2,3");
  EXPECT_EQ(comm_id(1, "0,1"), low);
  expect_report(r[0], "MPI_Bcast", {{"root", "1"}, {"root_local", "1"}, {"comm", low}, {"members", "0-1"}},
                "collectives", "mpi_hangs.c");
  expect_report(r[1], "MPI_Recv", {{"peer", "0"}, {"tag", "3"}, {"comm", low}}, "collectives", "mpi_hangs.c");
  expect_report(r[2], "MPI_Wait", {{"requests", "MPI_Ibarrier/-/-/" + high + "/-"}}, "collectives", "mpi_hangs.c");
  expect_report(r[3], "MPI_Alltoallv", {{"comm", "world"}}, "collectives", "mpi_hangs.c");
}

TEST_P(LibraryJob, OneSidedSynchronisationTestLoopsAndFinalizeAreReported) {
  auto r = hang("mpi_hangs", "onesided");
  expect_report(r[0], "MPI_Win_fence", {}, "onesided", "mpi_hangs.c");
  expect_report(r[1], "MPI_Test", {{"requests", "MPI_Irecv/0/11/world/-"}}, "onesided", "mpi_hangs.c");
  expect_report(r[2], "MPI_Comm_dup", {{"comm", "world"}}, "onesided", "mpi_hangs.c");
  expect_report(r[3], "MPI_Finalize", {}, "onesided", "mpi_hangs.c");
}

TEST_P(LibraryJob, AWaitThatEndsIsWithdrawnAndEveryRankFinalizes) {
  auto r = hang("mpi_hangs", "slow", 3);  // rank 1 sleeps, then sends: it makes no report
  expect_report(r[0], "MPI_Recv", {{"peer", "1"}, {"tag", "9"}}, "slow", "mpi_hangs.c");
  EXPECT_EQ(r[2]["call"], "MPI_Finalize");
  EXPECT_TRUE(eventually([&] {
    std::set<std::string> withdrawn, finalized;
    for (auto& rec : records_of("deadlock"))
      if (rec.value("resolved", "") == "1") withdrawn.insert(rec.value("id", ""));
    for (auto& rec : records_of("group_info"))
      if (rec.value("operation", "") == "finalized") finalized.insert(rec.value("rank", ""));
    return withdrawn.count(r[0]["id"]) && withdrawn.count(r[2]["id"]) && withdrawn.count(r[3]["id"]) &&
           finalized.size() == RANKS;
  }, 20000ms));
  EXPECT_FALSE(r.count(1));
}

TEST_P(LibraryJob, EveryThreadIsReportedOnItsOwn) {
  job_ = start_job("mpi_hangs", {"-t", "10"}, {"threads"});
  continue_every_rank(*job_);
  std::map<std::string, std::map<std::string, std::string>> by_thread;  // rank 0's reports
  EXPECT_TRUE(eventually([&] {
    by_thread.clear();
    for (auto& r : records_of("deadlock"))
      if (r.value("rank", "") == "0" && r.value("call", "") == "MPI_Recv" && !r.contains("resolved")) {
        std::map<std::string, std::string> decoded;
        for (auto& [k, v] : r.items()) decoded[k] = trace_codec::decode(v.get<std::string>());
        by_thread[decoded["thread"]] = decoded;
      }
    return by_thread.size() == 2;
  }, 30000ms)) << by_thread.size();
  std::set<std::string> peers, ids;
  for (auto& [thread, r] : by_thread) {
    expect_report(r, "MPI_Recv", {{"tag", std::to_string(20 + std::stoi(r["peer"]))}}, "receive_from", "mpi_hangs.c");
    peers.insert(r["peer"]);
    ids.insert(r["id"]);
  }
  EXPECT_EQ(peers, (std::set<std::string>{"1", "2"}));
  EXPECT_EQ(ids.size(), 2u);
}

TEST_P(LibraryJob, FortranCallersAreReported) {
  auto r = hang("mpi_hangs_fortran", "");
  expect_report(r[0], "MPI_Recv", {{"peer", "1"}, {"tag", "42"}, {"comm", "world"}}, "wait_for_partner", "mpi_hangs.f90");
  expect_report(r[1], "MPI_Barrier", {{"comm", "world"}}, "wait_for_partner", "mpi_hangs.f90");
  expect_report(r[2], "MPI_Ssend", {{"peer", "3"}, {"tag", "8"}}, "wait_for_partner", "mpi_hangs.f90");
  expect_report(r[3], "MPI_Recv", {{"peer", "2"}, {"tag", "9"}}, "wait_for_partner", "mpi_hangs.f90");
}

// Every communicator the program makes, as (call, members), with one id on all its members and
// distinct ids for distinct communicators.
TEST_P(LibraryJob, CommunicatorIdsAgreeOnEveryMember) {
  // The program leaves out MPI_Dist_graph_create under Open MPI (see mpi_comms.c).
  const bool open_mpi = !mpich();
  const std::size_t expected_reports = open_mpi ? 55 : 59;  // members summed over every communicator made
  auto job = start_job("mpi_comms", {"-t", "10"});
  continue_every_rank(*job);
  std::map<std::string, std::set<std::string>> ranks_of;     // id -> ranks that reported it
  std::map<std::string, std::set<std::string>> shapes_of;    // id -> "call members" seen with it
  std::multiset<std::string> shapes;                         // one per distinct communicator
  auto dump = [&] {
    std::string out;
    for (auto& [id, seen] : shapes_of) {
      out += id + " ->";
      for (auto& shape : seen) out += " [" + shape + "]";
      out += " from";
      for (auto& r : ranks_of[id]) out += " " + r;
      out += "\n";
    }
    for (auto& r : records_of("group_info"))
      if (r.value("operation", "") != "comm_create" && r.value("operation", "") != "comm_members")
        out += r.dump() + "\n";
    return out;
  };
  EXPECT_TRUE(eventually([&] {
    ranks_of.clear();
    shapes_of.clear();
    for (auto& r : records_of("group_info"))
      if (r.value("operation", "") == "comm_create") {
        std::string id = r.value("comm", "");
        ranks_of[id].insert(r.value("rank", ""));
        shapes_of[id].insert(r.value("call", "") + " " + r.value("members", ""));
      }
    std::size_t reports = 0;
    for (auto& [id, ranks] : ranks_of) reports += ranks.size();
    return reports == expected_reports;
  }, 30000ms)) << dump();
  shapes.clear();
  for (auto& [id, seen] : shapes_of) {
    ASSERT_EQ(seen.size(), 1u) << "one communicator per id: " << id;
    const std::string& shape = *seen.begin();
    std::string members = shape.substr(shape.find(' ') + 1);
    std::set<std::string> expected_ranks;
    for (std::size_t at = 0; at <= members.size();) {
      std::size_t comma = std::min(members.find(',', at), members.size());
      expected_ranks.insert(members.substr(at, comma - at));
      at = comma + 1;
    }
    EXPECT_EQ(ranks_of[id], expected_ranks) << "every member and only they report " << id;
    shapes.insert(shape);
  }
  const std::multiset<std::string> expected = {
      "MPI_Comm_split 0,1", "MPI_Comm_split 0,2", "MPI_Comm_split 1,3", "MPI_Comm_create 0,1,2",
      "MPI_Comm_dup 0,1,2,3", "MPI_Comm_dup_with_info 0,2", "MPI_Comm_dup_with_info 1,3", "MPI_Comm_idup 0,1,2,3",
      "MPI_Comm_create_group 1,3", "MPI_Cart_create 0,1,2,3", "MPI_Cart_sub 0,1", "MPI_Cart_sub 2,3",
      "MPI_Graph_create 0,1,2,3", "MPI_Dist_graph_create_adjacent 0,1,2,3",
      "MPI_Intercomm_create 0,2,1,3", "MPI_Intercomm_merge 0,2,1,3",
      "MPI_Comm_split_type 0,1,2,3", "MPI_Comm_dup 0,2", "MPI_Comm_dup 1,3"};
  std::multiset<std::string> wanted = expected;
  if (!open_mpi) wanted.insert("MPI_Dist_graph_create 0,1,2,3");
  EXPECT_EQ(shapes, wanted);
}

TEST_P(MpiJob, EveryRankIsDebuggedToTheEndAndItsTracesArrive) {
  auto job = start_job("mpi_example");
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
      if (r.value("operation", "") == "activity" && r.value("detail", "").find("MPI_Send=") != std::string::npos)
        summarized.insert(r.value("rank", ""));
    }
    return created.size() == RANKS && summarized.size() == RANKS;
  }, 20000ms)) << server.payloads("group_info").size();
  for (auto& r : records_of("group_info"))
    if (r.value("operation", "") == "comm_create") {
      int rank = std::stoi(r.value("rank", "-1"));
      EXPECT_EQ(r["members"], rank < 2 ? "0,1" : "2,3") << r;
    }
}

// Each pair of ranks waits to receive from the other: every rank's report, and one verdict for
// the hang, from the local master (its node holds the whole job) and from the server.
TEST_P(MpiJob, DeadlockIsReportedAndDiagnosed) {
  timings_ = "launch_test=1,linger=60,deadlock_scale=0.3";  // -t 10 waits 3 s
  auto job = start_job("mpi_deadlock", {"-t", "10"});
  continue_every_rank(*job);
  // MPI_Init may wait past the interval too while the debuggers continue one rank after the
  // other; those reports are resolved in the end.
  auto receives = [&] {
    std::vector<PlainJson> out;
    for (auto& r : records_of("deadlock"))
      if (r.value("call", "") == "MPI_Recv" && !r.contains("resolved")) out.push_back(r);
    return out;
  };
  ASSERT_TRUE(eventually([&] { return receives().size() >= RANKS; }, 30000ms));
  std::set<std::string> ranks;
  for (auto& r : receives()) {
    EXPECT_EQ(r["tag"], "42");
    EXPECT_EQ(r["comm"], "world");
    EXPECT_EQ(std::stoi(r.value("peer", "-1")), std::stoi(r.value("rank", "-1")) ^ 1) << r;
    EXPECT_GE(std::stod(r.value("waited", "0")), 3);
    EXPECT_LE(std::stod(r.value("waited", "0")), 5);
    EXPECT_NE(trace_codec::decode(r.value("frame0", "")).find("mpi_deadlock.c:"), std::string::npos) << r;
    ranks.insert(r.value("rank", ""));
  }
  EXPECT_EQ(ranks.size(), static_cast<std::size_t>(RANKS)) << "once per stuck call";
  auto verdict_of = [&](const std::vector<PlainJson>& records) -> std::optional<PlainJson> {
    std::optional<PlainJson> last;
    for (auto& r : records)
      if (r.contains("verdict") && !r.contains("resolved")) last = r;
    return last;
  };
  ASSERT_TRUE(eventually([&] { return verdict_of(records_of("deadlock")).has_value(); }, 20000ms))
      << "no verdict from the local master";
  PlainJson node = *verdict_of(records_of("deadlock"));
  EXPECT_EQ(node["verdict"], "cycle") << node;
  EXPECT_EQ(node["ranks"], "0-3") << node;
  ASSERT_TRUE(eventually([&] { return !server.payloads("verdict").empty(); }, 10000ms)) << "no verdict at the server";
  PlainJson job_wide = PlainJson::parse(server.payloads("verdict").back());
  EXPECT_EQ(job_wide["verdict"], "cycle") << job_wide;
}

// A full node: sixteen ranks, each making eight kinds of call ten times a second, through a pool
// of eight traces drained once a second. Whatever the pool, the delivery or the library could not
// carry is counted in loss records, so for every rank the calls at the server plus those in loss
// records are the calls it made: nothing is lost without a word.
class FullNodeJob : public MpiJob {
 protected:
  FullNodeJob() {
    ranks_ = 16;
    timings_ = "launch_test=1,linger=60,report_interval=1,pool=8";
  }
};

TEST_P(FullNodeJob, EveryCallIsAtTheServerOrInALossRecord) {
  constexpr long ROUNDS = 50, CALLS = 2 + 8 * ROUNDS;  // mpi_busy: MPI_Init, 8 a round, MPI_Finalize
  auto job = start_job("mpi_busy", {}, {"5", std::to_string(ROUNDS / 5)});
  continue_every_rank(*job, 40000ms);
  struct Account {
    long delivered = 0, lost = 0;
    bool finalized = false;
  };
  auto account = [&] {
    std::map<int, Account> by_rank;
    for (auto& r : records_of("group_info")) {
      const std::string op = r.value("operation", "");
      const std::string rank = r.value("rank", "");
      if (rank.empty()) continue;  // a status text the master could not keep: no rank's traces
      Account& a = by_rank[std::stoi(rank)];
      if (op == "activity") a.delivered += std::stol(r.value("calls", "0"));
      if (op == "loss") a.lost += std::stol(r.value("calls", "0"));
      if (op == "finalized") a.finalized = true;
    }
    return by_rank;
  };
  auto balanced = [&] {
    auto a = account();
    for (int rank = 0; rank < ranks_; ++rank)
      if (a[rank].delivered + a[rank].lost != CALLS) return false;
    return true;
  };
  auto shown = [&] {
    std::string text;
    for (auto& [rank, a] : account())
      text += "rank " + std::to_string(rank) + ": " + std::to_string(a.delivered) + " at the server, " +
              std::to_string(a.lost) + " in loss records" + (a.finalized ? ", finalized" : "") + "\n";
    for (auto& r : records_of("group_info"))
      if (r.value("operation", "") == "loss") text += r.dump() + "\n";
    return text;
  };
  // The job's end first: on a loaded machine sixteen debugged ranks can take most of a minute,
  // and the account's patience counts from their end, when the last traces leave the ranks.
  for (auto& d : debuggers_) {
    ASSERT_TRUE(d->wait(90000ms)) << "a rank did not end:\n" << shown();
    EXPECT_NE(d->out().find("exited with status = 0"), std::string::npos) << d->out();
  }
  ASSERT_TRUE(eventually(balanced, 40000ms)) << "of " << CALLS << " calls each:\n" << shown();
  // Two passes later, nothing is counted twice.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(balanced()) << shown();
  long lost_traces = 0;
  for (auto& r : records_of("group_info"))
    if (r.value("operation", "") == "loss") lost_traces += std::stol(r.value("traces", "0"));
  for (auto& [rank, a] : account())
    EXPECT_TRUE(a.finalized || lost_traces > 0) << "rank " << rank << "'s end was neither delivered nor counted";
  std::cout << "[ account  ] " << lost_traces << " traces lost and counted\n";
}

INSTANTIATE_TEST_SUITE_P(Mpirun, MpiJob, ::testing::Combine(::testing::Values("mpirun"), ::testing::Values("cli", "web")));
INSTANTIATE_TEST_SUITE_P(Mpich, MpiJob, ::testing::Combine(::testing::Values("mpiexec.mpich"), ::testing::Values("cli", "web")));
INSTANTIATE_TEST_SUITE_P(MpichPort, MpiJob, ::testing::Values(std::make_tuple("mpiexec.mpich -pmi-port", "cli")));
INSTANTIATE_TEST_SUITE_P(Mpirun, LibraryJob, ::testing::Values(std::make_tuple("mpirun", "cli")));
INSTANTIATE_TEST_SUITE_P(Mpirun, FullNodeJob, ::testing::Values(std::make_tuple("mpirun", "cli")));
INSTANTIATE_TEST_SUITE_P(Mpich, LibraryJob, ::testing::Values(std::make_tuple("mpiexec.mpich", "cli")));
INSTANTIATE_TEST_SUITE_P(Slurm, MpiJob, ::testing::Combine(::testing::Values("srun"), ::testing::Values("cli", "web")));

// Two jobs from one install at once, the usual case on a cluster: two two-rank mpirun jobs a
// second apart from one root, each with its own server and task name. Each gets its debug
// ports, its statuses and all its traces to its own server only; the first keeps rank<N>, the
// second works in its job's own directories; neither touches the other's files.
TEST(ConcurrentJobs, TwoJobsFromOneRootEachDeliverAllTheirDataToTheirOwnServer) {
  constexpr int JOB_RANKS = 2;
  AgentRoot root(true);
  struct Job {
    std::string name;
    std::optional<PortingServer> server;
    std::unique_ptr<Process> launch;
    std::map<int, RankStatus> statuses() const { return rank_statuses(*server); }
  };
  std::array<Job, 2> jobs{Job{"first"}, Job{"second"}};
  for (auto& job : jobs) {
    job.server.emplace(root.server_dir());
    job.launch = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/mpirun", "--allow-run-as-root", "--oversubscribe", "-np",
                                 std::to_string(JOB_RANKS), root.agent().string(), "-a", "127.0.0.1", "-p",
                                 std::to_string(job.server->port()), "-n", job.name, "-m", "cli",
                                 std::string(MPI_PROGRAM_DIR) + "/mpi_example"},
        with_timings({}, "launch_test=1,linger=60"));
    if (&job == &jobs[0]) std::this_thread::sleep_for(1s);
  }
  std::vector<std::unique_ptr<Process>> debuggers;
  std::set<int> ports;
  for (auto& job : jobs) {
    ASSERT_TRUE(eventually([&] { return job.statuses().size() == JOB_RANKS; }, 30000ms))
        << job.name << ": " << job.launch->out() << job.launch->err();
    for (auto& [rank, s] : job.statuses()) {
      EXPECT_EQ(s.entry["status"], 1) << job.name << ": " << s.entry;
      if (!s.entry["port"].is_number()) continue;
      ports.insert(s.entry["port"].get<int>());
      debuggers.push_back(std::make_unique<Process>(std::vector<std::string>{
          "/usr/bin/lldb", "-b", "-o", "gdb-remote 127.0.0.1:" + std::to_string(s.entry["port"].get<int>()), "-o",
          "continue"}));
    }
  }
  EXPECT_EQ(ports.size(), static_cast<std::size_t>(2 * JOB_RANKS)) << "each rank of both jobs has a port of its own";
  for (auto& d : debuggers) {
    ASSERT_TRUE(d->wait(60000ms));
    EXPECT_NE(d->out().find("exited with status = 0"), std::string::npos) << d->out();
  }
  for (auto& job : jobs) {
    // Every rank's communicator and activity, at this job's server.
    EXPECT_TRUE(eventually([&] {
      std::set<std::string> created, active;
      for (auto& r : records_in(*job.server, "group_info")) {
        if (r.value("operation", "") == "comm_create") created.insert(r.value("rank", ""));
        if (r.value("operation", "") == "activity" && r.value("detail", "").find("MPI_Send=") != std::string::npos)
          active.insert(r.value("rank", ""));
      }
      return created.size() == JOB_RANKS && active.size() == JOB_RANKS;
    }, 20000ms)) << job.name << ": " << job.server->payloads("group_info").size() << " trace payloads";
    // Nothing of the other job.
    for (const std::string destination : {"rank_info", "group_info"})
      for (auto& p : job.server->payloads(destination))
        EXPECT_EQ(PlainJson::parse(p)["task_name"], job.name) << destination << ": " << p;
  }
  // The first job's files stay where a single job has them; the second's are in its own level.
  for (int rank = 0; rank < JOB_RANKS; ++rank) {
    const std::string log = read_file(root.rank_dir(rank) / "agent.log");
    EXPECT_NE(log.find("rank " + std::to_string(rank) + (rank == 0 ? " is this node's local master" : " forwards")),
              std::string::npos)
        << log.substr(0, 2000);
    std::size_t own = 0;
    for (auto& job_dir : fs::directory_iterator(root.path() / "jobs"))
      if (fs::exists(job_dir.path() / ("rank" + std::to_string(rank)) / "agent.log")) {
        ++own;
        EXPECT_NE(read_file(job_dir.path() / ("rank" + std::to_string(rank)) / "agent.log").find("in use by a live agent"),
                  std::string::npos);
      }
    EXPECT_EQ(own, 1u) << "the second job's rank " << rank;
  }
  const std::string first_master = read_file(root.rank_dir(0) / "agent.log");
  const auto created = first_master.find("Create uds server");
  EXPECT_TRUE(created != std::string::npos && first_master.find("Create uds server", created + 1) == std::string::npos)
      << "the first job's local master started once, and its log was never replaced";
}

TEST(TwoNodes, EachLocalMasterGathersItsOwnNode) {
  AgentRoot root(true);
  PortingServer server(root.server_dir());
  std::vector<std::unique_ptr<Process>> agents;
  // Node A reports in web mode, node B in cli mode, so the server shows who gathered whom. Node
  // B's agents see a host of their own (a UTS namespace named nodeb), as on another machine.
  for (int rank = 0; rank < 4; ++rank) {
    std::string mode = rank < 2 ? "web" : "cli";
    auto env = ompi_ranks(rank, rank % 2, 2, 4);
    std::vector<std::string> argv{root.agent().string(), "-a", "127.0.0.1", "-p", std::to_string(server.port()),
                                  "-n", "job", "-m", mode, test_app(), "30"};
    if (rank >= 2)
      argv.insert(argv.begin(), {"/usr/bin/unshare", "-u", "/bin/sh", "-c", "hostname nodeb && exec \"$@\"", "sh"});
    agents.push_back(std::make_unique<Process>(argv, with_timings(env, "launch_test=1,linger=60")));
  }
  ASSERT_TRUE(eventually([&] {
    auto got = rank_statuses(server);
    auto channel_of = [&](int rank) { return got.count(rank) ? got[rank].channel : ""; };
    return channel_of(0) == "web" && channel_of(1) == "web" && channel_of(2) == "cli" && channel_of(3) == "cli";
  }, 20000ms)) << [&] {
    std::string all;
    for (auto& r : server.records()) all += r.at("channel") + " " + r.at("payload") + "\n";
    for (int rank = 0; rank < 4; ++rank) all += read_file(root.rank_dir(rank) / "agent.log") + agents[rank]->err();
    return all;
  }();
  EXPECT_TRUE(fs::exists(root.rank_dir(0) / "server.sock"));
  EXPECT_TRUE(fs::exists(root.rank_dir(2) / "server.sock"));
  EXPECT_FALSE(fs::exists(root.rank_dir(1) / "server.sock"));
}

// Jobs over two nodes, nodea and nodeb, on this machine: under srun on the private cluster that
// `scripts/slurm-cluster --nodes 2 run` starts for them, or under mpirun with scripts/host-agent
// as its launch agent. Two ranks run on each node, placed in blocks or cyclically. Node A's
// agents report in one mode and node B's in the other (srun's --multi-prog or mpirun's app
// contexts give each rank its command line), so the channel that carried a rank's status tells
// which node's local master posted it. That matters here: the nodes share one kernel, so a rank
// could reach the other node's collection socket through the shared directory, which it can't on
// a real cluster.
// Parameters: the launcher, the placement ("block" or "cyclic") and node A's mode.
class NodeJob : public ::testing::TestWithParam<std::tuple<std::string, std::string, std::string>> {
 protected:
  void SetUp() override {
    const char* conf = std::getenv("SLURM_CONF");
    fs::path shared;
    if (launcher() == "srun") {
      if (!conf || !fs::is_directory(fs::path(conf).parent_path() / "shared"))
        GTEST_SKIP() << "needs the two-node Slurm cluster: run under scripts/slurm-cluster --nodes 2 run";
      // What every node sees, as the shared file system of a cluster: the agents run from there.
      shared = fs::path(conf).parent_path() / "shared";
    }
    root.emplace(true, shared);
    server.emplace(root->server_dir());
  }
  void TearDown() override {
    if (root && launcher() == "srun") end_slurm_jobs();
  }
  const std::string& launcher() const { return std::get<0>(GetParam()); }
  const std::string& placement() const { return std::get<1>(GetParam()); }
  // Block: 0 and 1 on node A, 2 and 3 on node B; cyclic: 0 and 2 on node A, 1 and 3 on node B.
  bool on_node_a(int rank) const { return placement() == "block" ? rank < RANKS / 2 : rank % 2 == 0; }
  std::string node_of(int rank) const { return on_node_a(rank) ? "nodea" : "nodeb"; }
  std::string mode_of(int rank) const {
    const std::string& mode_a = std::get<2>(GetParam());
    return on_node_a(rank) ? mode_a : (mode_a == "web" ? "cli" : "web");
  }
  std::vector<std::string> agent_argv(int rank) const {
    return {root->agent().string(), "-a", "127.0.0.1", "-p", std::to_string(server->port()), "-n", "job", "-m",
            mode_of(rank), test_app(), "30"};
  }

  std::unique_ptr<Process> start_job() {
    const auto env = with_timings({}, "launch_test=1,linger=60");
    if (launcher() == "mpirun") {
      // One app context per rank, in rank order, each on its node.
      std::vector<std::string> argv{"/usr/bin/mpirun", "--allow-run-as-root", "--mca", "plm_rsh_agent", HOST_AGENT};
      for (int rank = 0; rank < RANKS; ++rank) {
        if (rank > 0) argv.push_back(":");
        for (const std::string& a : {std::string("-np"), std::string("1"), std::string("--host"), node_of(rank) + ":2"})
          argv.push_back(a);
        for (auto& a : agent_argv(rank)) argv.push_back(a);
      }
      return std::make_unique<Process>(argv, env);
    }
    std::string ranks;
    for (int rank = 0; rank < RANKS; ++rank) {
      ranks += std::to_string(rank);
      for (auto& arg : agent_argv(rank)) {
        // srun takes single quotes around an argument, and no way to put one inside.
        if (arg.find('\'') != std::string::npos) throw std::runtime_error("can't quote for srun: " + arg);
        ranks += " '" + arg + "'";
      }
      ranks += "\n";
    }
    const fs::path conf = root->path() / "ranks.conf";
    // Two ranks a node, however many CPUs a node has: Slurm would otherwise pack the first.
    write_file(conf, ranks);
    return std::make_unique<Process>(std::vector<std::string>{"/usr/bin/srun", "--mpi=pmix", "-N", "2", "-n",
                                                              std::to_string(RANKS), "--ntasks-per-node",
                                                              std::to_string(RANKS / 2), "-m", placement(),
                                                              "--multi-prog", conf.string()},
                                     env);
  }

  std::optional<AgentRoot> root;
  std::optional<PortingServer> server;
};

// The host name a process sees.
std::string host_name_of(pid_t pid) {
  Process p({"/usr/bin/nsenter", "--target", std::to_string(pid), "--uts", "hostname"});
  p.wait(5000ms);
  std::string name = p.out();
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

TEST_P(NodeJob, EachRankReportsThroughItsOwnNodesLocalMaster) {
  auto job = start_job();
  auto shown = [&] {
    std::string text = job->out() + job->err();
    for (auto& p : server->payloads("rank_info")) text += p + "\n";
    return text;
  };
  EXPECT_TRUE(eventually([&] { return rank_statuses(*server).size() == RANKS; }, 20000ms)) << shown();
  auto got = rank_statuses(*server);
  for (int rank = 0; rank < RANKS; ++rank)
    EXPECT_TRUE(got.count(rank)) << "rank " << rank << " of " << node_of(rank) << " never reported";
  std::set<int> ports;
  for (auto& [rank, s] : got) {
    EXPECT_EQ(host_name_of(s.entry["pid"].get<pid_t>()), node_of(rank)) << "the launcher placed rank " << rank;
    EXPECT_EQ(s.entry["status"], 1) << s.entry;
    EXPECT_EQ(s.channel, mode_of(rank)) << "rank " << rank << " of " << node_of(rank)
                                        << " reported through the other node's local master";
    if (s.entry["port"].is_number()) ports.insert(s.entry["port"].get<int>());
  }
  EXPECT_EQ(ports.size(), static_cast<std::size_t>(RANKS)) << "the nodes share this machine's ports";
}

std::string node_job_name(const ::testing::TestParamInfo<NodeJob::ParamType>& info) {
  return std::get<1>(info.param) + "_nodea_" + std::get<2>(info.param);
}
INSTANTIATE_TEST_SUITE_P(TwoNodeSlurm, NodeJob,
                         ::testing::Combine(::testing::Values("srun"), ::testing::Values("block", "cyclic"),
                                            ::testing::Values("web", "cli")),
                         node_job_name);
INSTANTIATE_TEST_SUITE_P(TwoHostMpirun, NodeJob,
                         ::testing::Values(std::make_tuple("mpirun", "block", "web"),
                                           std::make_tuple("mpirun", "cyclic", "cli")),
                         node_job_name);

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

TEST(Interception, AnMpiOfNoKnownFamilyRunsAsWithoutTheLibraryWhichSaysSoOnce) {
  TempDir dir;
  Process bare({FAKE_MPI_APP}, {{"ROOT_DIR", dir.path().string()}});
  Process traced({FAKE_MPI_APP}, {{"ROOT_DIR", dir.path().string()}, {"LD_PRELOAD", VOSTRA_LIB}});
  ASSERT_EQ(bare.wait(10000ms), 0);
  ASSERT_EQ(traced.wait(10000ms), 0);
  EXPECT_EQ(traced.out(), bare.out());
  EXPECT_EQ(bare.out(), "fake MPI: 0 0\n");
  EXPECT_EQ(traced.err(), "libvostra.so: inactive: this process's MPI library is not one it knows\n");
}

// An MPI that a program loads itself, with RTLD_LOCAL, after start-up (as mpi4py does): the front
// finds it on the first call and its calls are traced.
TEST(Interception, AnMpiLoadedLateIsFoundAndTraced) {
  TempDir dir;
  UnixListener master(dir.path() / "server.sock");
  Process p({"/usr/bin/mpirun", "--allow-run-as-root", "-np", "1", MPI_LATE, MPI_LATE_USER},
            {{"ROOT_DIR", dir.path().string()}, {"LD_PRELOAD", VOSTRA_LIB}});
  UniqueFd traces = master.accept();
  ASSERT_TRUE(traces) << p.err();
  std::string got = receive_until(traces.get(), [](const std::string& s) {
    return s.find("operation:finalized") != std::string::npos;
  }, 20000ms);
  ASSERT_EQ(p.wait(20000ms), 0) << p.err();
  EXPECT_NE(p.out().find("mpi_late rank 0 done"), std::string::npos) << p.out();
  EXPECT_NE(got.find("operation:comm_create;rank:0;comm:world.0;parent:world;call:MPI_Comm_dup"), std::string::npos) << got;
  EXPECT_NE(got.find("MPI_Barrier=1/0"), std::string::npos) << got;
}

// An argument the MPI refuses fails in the user's own call and nowhere else: the library makes no
// MPI call on the user's arguments before the real call has taken them.
TEST(Interception, RefusedArgumentsFailOnlyInTheUsersCall) {
  TempDir dir;
  const std::string programs = MPI_PROGRAM_DIR;
  for (bool mpich : {false, true})
    for (std::string call : {"Send", "Isend", "Allgather"}) {
      std::vector<std::string> argv =
          mpich ? std::vector<std::string>{"/usr/bin/mpiexec.mpich", "-n", "1", programs + "/mpi_comms-mpich"}
                : std::vector<std::string>{"/usr/bin/mpirun", "--allow-run-as-root", "-np", "1", programs + "/mpi_comms"};
      argv.insert(argv.end(), {"datatype-null", call});
      Process p(argv, {{"ROOT_DIR", dir.path().string()}, {"LD_PRELOAD", VOSTRA_LIB}});
      ASSERT_TRUE(p.wait(30000ms)) << call;
      EXPECT_NE(p.out().find("errors reported: 1\n"), std::string::npos) << call << ": " << p.out() << p.err();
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
