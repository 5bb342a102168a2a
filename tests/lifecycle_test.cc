#include "test_support.h"
#include "utils.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <regex>

using namespace testing_support;

namespace {

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Lifecycle, SigtermKillsTheDebugServerThenTheLingerRunsItsFullTime) {
  AgentRoot root(false);
  UnixListener master(root.rank_dir(0) / "server.sock");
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

TEST(Lifecycle, SignalWhileWaitingForTheLocalMasterIsLoggedAndTheWaitGoesOn) {
  AgentRoot root(false);
  Process agent({root.agent().string(), "-a", "127.0.0.1", "-p", "9", "-n", "t", "-m", "web", test_app()},
                with_timings(ompi_ranks(9, 7, 8, 10), "launch_test=1,linger=1"));
  std::this_thread::sleep_for(500ms);
  agent.signal(SIGINT);
  ASSERT_TRUE(eventually([&] { return agent.err().find("Recieved signal[2]") != std::string::npos; }, 3000ms));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(agent.running());
  UnixListener master(root.rank_dir(2) / "server.sock");
  UniqueFd conn = master.accept();  // it connects, then goes on to launch
  std::string status = receive_status(conn.get());
  EXPECT_NE(status.find(R"("rank": 9)"), std::string::npos) << status;
}

TEST(Lifecycle, RankVariableThatIsNotAnIntegerEndsTheAgent) {
  AgentRoot root(false);
  auto env = ompi_ranks(0, 0);
  env["OMPI_COMM_WORLD_RANK"] = "zero";
  Process agent({root.agent().string(), "-a", "127.0.0.1", "-p", "9", "-n", "t", "-m", "cli", test_app()},
                with_timings(env, "linger=30"));
  auto status = agent.wait(5000ms);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(agent.err().find("OMPI_COMM_WORLD_RANK holds \"zero\""), std::string::npos) << agent.err();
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

TEST(Lifecycle, RootIsFoundThroughASymbolicLinkToTheExecutable) {
  AgentRoot root(false);
  TempDir elsewhere;
  fs::create_symlink(root.agent(), elsewhere.path() / "agent");
  UnixListener master(root.rank_dir(4) / "server.sock");
  Process agent({(elsewhere.path() / "agent").string(), "-a", "127.0.0.1", "-p", "9", "-n", "t", "-m", "cli",
                 test_app()},
                with_timings(ompi_ranks(12, 8, 9, 13), "launch_test=1,linger=1"));
  UniqueFd conn = master.accept();
  EXPECT_TRUE(eventually([&] { return fs::exists(root.rank_dir(12) / "agent.log"); }, 5000ms));
  EXPECT_FALSE(fs::exists(elsewhere.path().parent_path() / "rank12"));
}

}  // namespace
