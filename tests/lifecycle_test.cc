#include "test_support.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <regex>
#include <thread>

using namespace testing_support;

namespace {

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Lifecycle, SigtermKillsTheDebugServerThenTheLingerRunsItsFullTime) {
  AgentRoot root(false);
  StandInMaster master(root, 0);
  Process agent({root.agent().string(), "-a", "127.0.0.1", "-p", "9", "-n", "t", "-m", "cli", test_app(), "60"},
                with_timings(ompi_ranks(6, 6, 7, 7), "launch_test=1,linger=3"));
  UniqueFd conn = master.accept();
  std::string status = receive_status(conn.get());
  EXPECT_NE(status.find(R"("status": 1, "msg": "")"), std::string::npos) << status;

  agent.signal(SIGTERM);  // kills lldb-server; the agent drains and lingers
  fs::path log = root.rank_dir(6) / "agent.log";
  ASSERT_TRUE(eventually([&] { return count(read_file(log), "Recieved signal[15]") == 1; }, 3000ms));
  auto linger_start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1000ms);
  agent.signal(SIGTERM);
  ASSERT_TRUE(eventually([&] { return count(read_file(log), "Recieved signal[15]") == 2; }, 3000ms));
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(agent.running()) << "a signal must not shorten the linger";
  auto status_code = agent.wait(5000ms);
  ASSERT_TRUE(status_code);
  EXPECT_EQ(*status_code, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - linger_start, 2500ms);
  const std::regex warning(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\] \[WARNING\] \[processID:\d+\] \[main\] \[agent:quit:\d+\] Recieved signal\[15\])");
  EXPECT_TRUE(std::regex_search(read_file(log), warning)) << read_file(log);
}

// A launcher that stops a job whose node master never came must not need SIGKILL: SIGINT,
// SIGTERM and SIGHUP end the wait, and the agent, at once.
TEST(Lifecycle, SignalWhileWaitingForTheLocalMasterEndsTheAgent) {
  AgentRoot root(false);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    Process agent({root.agent().string(), "-a", "127.0.0.1", "-p", "9", "-n", "t", "-m", "web", test_app()},
                  with_timings(ompi_ranks(9, 7, 8, 10), "launch_test=1,linger=30"));
    std::this_thread::sleep_for(500ms);
    agent.signal(sig);
    auto status = agent.wait(2500ms);
    ASSERT_TRUE(status) << "signal " << sig << " left the agent waiting";
    EXPECT_EQ(*status, 128 + sig);
    EXPECT_NE(agent.err().find("Recieved signal[" + std::to_string(sig) + "]"), std::string::npos) << agent.err();
    EXPECT_NE(agent.err().find("while waiting for the local master"), std::string::npos) << agent.err();
  }
}

TEST(Lifecycle, RankVariableThatIsNotAnIntegerEndsTheAgent) {
  // The local rank is read again on the way out, to tell the node's ranks: that must not fail
  // a second time.
  for (const char* var : {"OMPI_COMM_WORLD_RANK", "OMPI_COMM_WORLD_LOCAL_RANK"}) {
    AgentRoot root(false);
    auto env = ompi_ranks(0, 0);
    env[var] = "zero";
    Process agent({root.agent().string(), "-a", "127.0.0.1", "-p", "9", "-n", "t", "-m", "cli", test_app()},
                  with_timings(env, "linger=30"));
    auto status = agent.wait(5000ms);
    ASSERT_TRUE(status) << var;
    EXPECT_EQ(*status, 1) << var << ": " << agent.err();
    EXPECT_NE(agent.err().find(std::string("agent: rank variable ") + var + " holds \"zero\""), std::string::npos)
        << agent.err();
  }
}

TEST(Lifecycle, LocalRankWithoutGlobalRankEndsAfterTheLingerWithAMessage) {
  AgentRoot root(false);
  Process agent({root.agent().string(), "-a", "127.0.0.1", "-p", "9", "-n", "t", "-m", "cli", test_app()},
                with_timings({{"OMPI_COMM_WORLD_LOCAL_RANK", "2"}}, "linger=1"));
  auto status = agent.wait(5000ms);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_NE(agent.err().find("failed to get global rank"), std::string::npos) << agent.err();
}

// The collection socket goes when the run ends, not at exit: a lingering local master can
// never take the place of the next run's, and peers already connected are still served.
TEST(Lifecycle, SocketFileGoesWhenTheRunEndsAndOpenConnectionsStay) {
  AgentRoot root(true);
  PortingServer server(root.server_dir());
  Process agent({root.agent().string(), "-a", "127.0.0.1", "-p", std::to_string(server.port()), "-n", "t", "-m",
                 "cli", test_app(), "2"},
                with_timings(ompi_ranks(30, 0, 1, 1), "launch_test=1,linger=30"));
  fs::path sock = root.rank_dir(30) / "server.sock";
  ASSERT_TRUE(eventually([&] { return fs::exists(sock); }, 5000ms)) << agent.err();
  UniqueFd peer = connect_unix(sock);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(eventually([&] {
    return read_file(root.rank_dir(30) / "agent.log").find("Success to launch") != std::string::npos;
  }, 8000ms));
  ::kill(children_of(agent.pid()).at(0), SIGKILL);  // the debug server ends: so does the run
  ASSERT_TRUE(eventually([&] { return !fs::exists(fs::symlink_status(sock)); }, 8000ms))
      << "the socket stayed after the run";
  EXPECT_TRUE(agent.running()) << "it lingers";
  // Its directory is free for the next job's rank, while the connections stay.
  EXPECT_TRUE(eventually([&] {
    UniqueFd dir(::open(root.rank_dir(30).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir && ::flock(dir.get(), LOCK_EX | LOCK_NB) == 0;  // released with the descriptor
  }, 3000ms)) << "the lingering agent still holds rank30/";
  send_all(peer.get(), "operation:late;rank:1");
  EXPECT_TRUE(eventually([&] {
    for (auto& p : server.payloads("group_info"))
      if (p.find("late") != std::string::npos) return true;
    return false;
  }, 5000ms));
}

TEST(Lifecycle, RootIsFoundThroughASymbolicLinkToTheExecutable) {
  AgentRoot root(false);
  TempDir elsewhere;
  fs::create_symlink(root.agent(), elsewhere.path() / "agent");
  StandInMaster master(root, 4);
  Process agent({(elsewhere.path() / "agent").string(), "-a", "127.0.0.1", "-p", "9", "-n", "t", "-m", "cli",
                 test_app()},
                with_timings(ompi_ranks(12, 8, 9, 13), "launch_test=1,linger=1"));
  UniqueFd conn = master.accept();
  EXPECT_TRUE(eventually([&] { return fs::exists(root.rank_dir(12) / "agent.log"); }, 5000ms));
  EXPECT_FALSE(fs::exists(elsewhere.path().parent_path() / "rank12"));
}


// A root the user can't write (here read-only, which stops root too): one line naming the
// directory and status 2 at once, on a local master (which tells its server too) and on a rank
// that forwards (which has no channel yet); no linger, no crash.
TEST(Lifecycle, RootThatCantBeWrittenEndsTheAgentWithStatusTwoAndOneLine) {
  if (::geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "needs root and unshare";
  AgentRoot root(true);
  PortingServer server(root.server_dir());
  struct Case {
    int global, local;
  };
  for (Case c : {Case{0, 0}, Case{3, 1}}) {
    const std::string agent_cmd = root.agent().string() + " -a 127.0.0.1 -p " + std::to_string(server.port()) +
                                  " -n t -m cli " + test_app() + " 30";
    const std::string dir = root.path().string();
    Process agent({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                   "mount --bind " + dir + " " + dir + " && mount -o remount,bind,ro " + dir + " && exec " + agent_cmd},
                  with_timings(ompi_ranks(c.global, c.local, 2, 4), "launch_test=1,linger=30"));
    auto status = agent.wait(15000ms);
    ASSERT_TRUE(status) << "rank " << c.global << " went on: " << agent.err();
    EXPECT_EQ(*status, 2) << agent.err();
    const std::string line = "agent: cannot create the work directory " + root.rank_dir(c.global).string() +
                             ": Read-only file system\n";
    EXPECT_EQ(agent.err(), line) << "rank " << c.global;
    EXPECT_EQ(agent.out(), "");
  }
  // The local master's status: why it has no debug server.
  std::string got;
  for (auto& p : server.payloads("rank_info")) got += p;
  EXPECT_NE(got.find(R"("status": 2, "msg": "cannot create the work directory )"), std::string::npos) << got;
}

// A web-mode local master whose server doesn't answer says so where its node's ranks look for
// it: a rank already waiting stops waiting, says why in its own log and on standard error, and
// ends as its master does, after the linger with status 0; a rank that comes later does the same.
TEST(Lifecycle, WebMasterWhoseProbeFailsStopsItsWaitingRanks) {
  AgentRoot root(true);
  const std::string port = std::to_string(unused_port());  // nothing listens there
  auto args = [&] {
    return std::vector<std::string>{root.agent().string(), "-a", "127.0.0.1", "-p", port, "-n", "t", "-m", "web",
                                    test_app()};
  };
  Process early(args(), with_timings(ompi_ranks(41, 1, 3, 3), "linger=1"));
  std::this_thread::sleep_for(300ms);  // waiting for its master by now
  Process master(args(), with_timings(ompi_ranks(40, 0, 3, 3), "attempt_interval=0.1,linger=1"));
  auto master_status = master.wait(15000ms);
  ASSERT_TRUE(master_status) << master.err();
  EXPECT_EQ(*master_status, 0);
  EXPECT_NE(master.err().find("Failed to access the porting server."), std::string::npos) << master.err();
  Process late(args(), with_timings(ompi_ranks(42, 2, 3, 3), "linger=1"));
  for (auto* rank : {&early, &late}) {
    const int n = rank == &early ? 41 : 42;
    auto status = rank->wait(8000ms);
    ASSERT_TRUE(status) << "rank " << n << " still waits for a master that failed";
    EXPECT_EQ(*status, 0) << rank->err();
    const std::string why = "The local master, rank 40, failed: Failed to access the porting server.";
    EXPECT_NE(rank->err().find(why), std::string::npos) << rank->err();
    EXPECT_NE(read_file(root.rank_dir(n) / "agent.log").find(why), std::string::npos) << "rank " << n;
  }
}

// A rank whose own work directory can't be made, while its local master listens: the master
// hears its status 2 with the reason, and the rank ends with status 2.
TEST(Lifecycle, RankWhoseWorkDirectoryCantBeMadeTellsItsMaster) {
  AgentRoot root(false);
  StandInMaster master(root, 50);
  write_file(root.rank_dir(51), "a file where the rank's directory belongs");
  Process agent({root.agent().string(), "-a", "127.0.0.1", "-p", "9", "-n", "t", "-m", "cli", test_app()},
                with_timings(ompi_ranks(51, 1, 2, 2), "linger=30"));
  std::vector<UniqueFd> others;
  auto [conn, status] = master.accept_status(others);
  ASSERT_TRUE(conn) << "no status from the rank: " << agent.err();
  EXPECT_NE(status.find(R"("port": "", "rank": 51)"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("status": 2, "msg": "cannot create the work directory )" + root.rank_dir(51).string() +
                        ": File exists\"}"),
            std::string::npos)
      << status;
  auto code = agent.wait(5000ms);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 2);
}

}  // namespace
