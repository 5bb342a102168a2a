// The agent under faults of its peers: a server that is down or refuses, a flooded collection
// socket, a debug server killed from outside, signals at each stage.
#include "test_support.h"
#include "utils.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fstream>
#include <thread>

using namespace testing_support;

namespace {

long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The process ids listed as children of `pid`'s main thread, as text.
std::string children_of(pid_t pid) {
  return read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
}

std::vector<std::string> agent_args(const AgentRoot& root, int port, const std::string& mode) {
  return {root.agent().string(), "-a", "127.0.0.1", "-p", std::to_string(port), "-n", "job", "-m", mode,
          test_app(), "60"};
}

// A local master whose server is down (cli) or refuses every post after the probe (web)
// keeps its debug server and its loops, holds its memory, and ends normally.
TEST(Fault, ServerDownOrRefusingForTheWholeRun) {
  AgentRoot root(true);
  for (std::string mode : {"cli", "web"}) {
    std::optional<PortingServer> server;
    int port = 1;  // nothing listens: connection refused
    if (mode == "web") {
      server.emplace(root.server_dir(), std::vector<std::string>{"--refuse-after", "1"});  // the probe only
      port = server->port();
    }
    Process agent(agent_args(root, port, mode), with_timings(ompi_ranks(70, 0, 1, 1), "launch_test=1,linger=1"));
    fs::path sock = root.rank_dir(70) / "server.sock";
    ASSERT_TRUE(eventually([&] { return fs::exists(sock); }, 5000ms)) << agent.err();
    ASSERT_TRUE(eventually([&] {
      return read_file(root.rank_dir(70) / "agent.log").find("Success to launch lldbserver") != std::string::npos;
    }, 5000ms));
    // Feed the loops for a while: every pass fails, none stops them.
    UniqueFd peer = connect_unix(sock), other_rank = connect_unix(sock);
    [[maybe_unused]] long rss_early = 0;
    for (int i = 0; i < 40; ++i) {
      std::string batch;
      for (int t = 0; t < 200; ++t) batch += "operation:send;rank:1;n:" + std::to_string(t);
      send_all(peer.get(), batch);
      send_all(other_rank.get(), R"({"task_name": "job", "rank_info_list": [{"rank": 71}]})");
      std::this_thread::sleep_for(50ms);
      if (i == 10) rss_early = rss_kb(agent.pid());
    }
    std::string log = read_file(root.rank_dir(70) / "agent.log");
    if (mode == "cli") {
      EXPECT_NE(log.find("Failed to post trace groups"), std::string::npos) << log.substr(0, 2000);
      EXPECT_NE(log.find("Failed to post the merged rank status"), std::string::npos);
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (Sanitizers keep freed memory in quarantine, so resident size says nothing there.)
    EXPECT_LT(rss_kb(agent.pid()), rss_early + 4096) << "memory bounded while every post fails";
#endif
    EXPECT_TRUE(agent.running());
    peer.reset();
    other_rank.reset();
    agent.signal(SIGTERM);
    auto status = agent.wait(10000ms);
    ASSERT_TRUE(status) << mode;
    EXPECT_EQ(*status, 0);
  }
}

TEST(Fault, FloodedSocketStillDeliversTheOtherPeersTraces) {
  AgentRoot root(true);
  PortingServer server(root.server_dir());
  Process agent(agent_args(root, server.port(), "cli"), with_timings(ompi_ranks(80, 0, 1, 1), "launch_test=1,linger=30"));
  fs::path sock = root.rank_dir(80) / "server.sock";
  ASSERT_TRUE(eventually([&] { return fs::exists(sock); }, 5000ms)) << agent.err();

  std::vector<UniqueFd> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(connect_unix(sock));  // hundreds of peers that say nothing
  std::vector<std::thread> flooders;
  for (int i = 0; i < 4; ++i)
    flooders.emplace_back([&] {
      UniqueFd f = connect_unix(sock);
      std::string big(1 << 20, 'x');
      for (int k = 0; k < 8; ++k) send_all(f.get(), big);
    });
  for (int i = 0; i < 20; ++i) {
    UniqueFd bad = connect_unix(sock);
    send_all(bad.get(), "operation:\xff\xfe\xfd");  // invalid UTF-8
    UniqueFd cut = connect_unix(sock);
    send_all(cut.get(), "operation:half;of:a");  // closed mid-message
  }
  for (auto& t : flooders) t.join();
  UniqueFd good = connect_unix(sock);
  for (int i = 0; i < 10; ++i) {
    send_all(good.get(), "operation:marker;seq:" + std::to_string(i));
    std::this_thread::sleep_for(30ms);
  }
  const std::string kMarker = "\"operation\": \"marker\"";
  auto markers = [&] {
    std::size_t n = 0;
    for (auto& p : server.payloads("group_info"))
      for (auto at = p.find(kMarker); at != std::string::npos; at = p.find(kMarker, at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return markers() == 10; }, 15000ms)) << markers();
  EXPECT_TRUE(agent.running());
}

TEST(Fault, DebugServerKilledFromOutsideEndsTheRunNormally) {
  AgentRoot root(false);
  // A rank that isn't the local master, so no server is needed; the test listens in its place.
  UnixListener listener(root.rank_dir(90) / "server.sock");
  Process agent(agent_args(root, 9, "cli"), with_timings(ompi_ranks(99, 9, 2, 2), "launch_test=1,linger=0.5"));
  UniqueFd conn = listener.accept();
  ASSERT_TRUE(eventually([&] {
    return read_file(root.rank_dir(99) / "agent.log").find("Success to launch") != std::string::npos;
  }, 8000ms));
  pid_t lldb = static_cast<pid_t>(std::stol(children_of(agent.pid())));
  ::kill(lldb, SIGKILL);
  auto status = agent.wait(5000ms);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(lldb) + "/cmdline") &&
               read_file("/proc/" + std::to_string(lldb) + "/cmdline").size() > 0)
      << "nothing of the agent is left running";
}

TEST(Fault, SignalsAtEachStage) {
  AgentRoot root(false);
  UnixListener listener(root.rank_dir(100) / "server.sock");

  // During the launch test: the debug server is killed and no other port is tried.
  Process agent(agent_args(root, 9, "cli"), with_timings(ompi_ranks(102, 2, 3, 3), "launch_test=3,linger=0.5"));
  UniqueFd conn = listener.accept();
  ASSERT_TRUE(eventually([&] {
    return !children_of(agent.pid()).empty();
  }, 5000ms));
  agent.signal(SIGTERM);
  std::string got = receive_status(conn.get(), 8000ms);
  EXPECT_NE(got.find(R"("port": "", "rank": 102)"), std::string::npos) << got;
  EXPECT_NE(got.find(R"("status": 2)"), std::string::npos) << got;
  auto status = agent.wait(5000ms);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(std::count(got.begin(), got.end(), '{'), 2) << "one report: " << got;

  // Before the handlers are installed the default effect stands: here a check fails, so
  // initialisation never runs and SIGTERM ends the lingering agent at once.
  Process early({root.agent().string(), "-a", "1.1.1.1", "-p", "0", "-n", "t", "-m", "cli", test_app()},
                with_timings({}, "linger=30"));
  std::this_thread::sleep_for(300ms);
  early.signal(SIGTERM);
  auto early_status = early.wait(3000ms);
  ASSERT_TRUE(early_status);
  EXPECT_EQ(*early_status, 128 + SIGTERM);
}

}  // namespace
