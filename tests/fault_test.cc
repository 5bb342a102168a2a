// The agent under faults of its peers: a server that is down or refuses, a flooded collection
// socket, a debug server killed from outside, signals at each stage.
#include "job_key.h"
#include "test_support.h"
#include "unix_address.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>

#include <fstream>
#include <regex>
#include <thread>

using namespace testing_support;

namespace {

long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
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
      // The probe only; then HTTP 500 with a body that would rewrite the terminal.
      server.emplace(root.server_dir(), std::vector<std::string>{"--refuse-after", "1", "--refuse-status", "500",
                                                                 "--refuse-body", "database is locked\x1b[2J"});
      port = server->port();
    }
    Process agent(agent_args(root, port, mode), with_timings(ompi_ranks(70, 0, 1, 1), "launch_test=1,linger=1,final_flush=1"));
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
    // The first payload the server missed is said, and kept; the rest wait behind it.
    EXPECT_NE(log.find(mode == "cli" ? "Failed to post to rank_info" : "HTTP 500"), std::string::npos)
        << log.substr(0, 2000);
    if (mode == "web") {
      EXPECT_NE(log.find("database is locked"), std::string::npos) << "the first bytes of the body";
    }
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_NE(log.find("it is kept and sent again"), std::string::npos) << log.substr(0, 2000);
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
  StandInMaster listener(root, 90);
  Process agent(agent_args(root, 9, "cli"), with_timings(ompi_ranks(99, 9, 2, 2), "launch_test=1,linger=0.5"));
  UniqueFd conn = listener.accept();
  ASSERT_TRUE(eventually([&] {
    return read_file(root.rank_dir(99) / "agent.log").find("Success to launch") != std::string::npos;
  }, 8000ms));
  pid_t lldb = children_of(agent.pid()).at(0);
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
  StandInMaster listener(root, 100);

  // During the launch test: the debug server is killed and no other port is tried.
  Process agent(agent_args(root, 9, "cli"), with_timings(ompi_ranks(102, 2, 3, 3), "launch_test=3,linger=0.5"));
  UniqueFd conn = listener.accept();
  ASSERT_TRUE(eventually([&] {
    return !children_of(agent.pid()).empty();
  }, 5000ms));
  agent.signal(SIGTERM);
  std::string got = receive_status(conn.get(), 8000ms);
  EXPECT_NE(got.find(R"("port": "", "rank": 102)"), std::string::npos) << got;
  EXPECT_NE(got.find(R"("status": 2, "msg": "interrupted by signal 15")"), std::string::npos) << got;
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

namespace {

bool alive(pid_t pid) {
  return read_file("/proc/" + std::to_string(pid) + "/cmdline").size() > 0;  // a zombie has none
}

bool log_has(const AgentRoot& root, int rank, const std::string& what) {
  return read_file(root.rank_dir(rank) / "agent.log").find(what) != std::string::npos;
}

// Every status entry and trace the server took, as text.
std::string taken(const PortingServer& server, const std::string& destination) {
  std::string all;
  for (auto& p : server.payloads(destination)) all += p + "\n";
  return all;
}

std::string status_text(int rank, std::size_t padding = 0) {
  return R"({"task_name": "job", "rank_info_list": [{"rank": )" + std::to_string(rank) + R"(, "pad": ")" +
         std::string(padding, 'x') + "\"}]}";
}

}  // namespace

// A server that takes the connection and never answers holds a post, not the agent: the
// signal stops the debug server within a second, and the agent ends after its linger and a
// bounded last flush. Meanwhile a flood of statuses stays within the status buffer's bound.
TEST(Fault, ServerThatNeverAnswersHoldsBackNoSignal) {
  AgentRoot root(true);
  struct Case {
    std::string mode, hang_after;  // web: the start-up probe is answered, the rest is not
    int sig, rank;
  };
  for (const Case& c : {Case{"cli", "0", SIGTERM, 110}, Case{"web", "1", SIGHUP, 112}}) {
    PortingServer server(root.server_dir(), {"--hang-after", c.hang_after});
    Process agent(agent_args(root, server.port(), c.mode),
                  with_timings(ompi_ranks(c.rank, 0, 1, 1), "launch_test=1,linger=0.5,final_flush=1"));
    ASSERT_TRUE(eventually([&] { return log_has(root, c.rank, "Success to launch lldbserver"); }, 8000ms))
        << agent.err();
    auto children = children_of(agent.pid());
    ASSERT_FALSE(children.empty());
    pid_t lldb = children.front();
    [[maybe_unused]] long rss_before = rss_kb(agent.pid());
    UniqueFd peer = connect_unix(root.rank_dir(c.rank) / "server.sock");
    for (int i = 0; i < 64; ++i) send_all(peer.get(), status_text(c.rank + 1, 1 << 20));
    std::this_thread::sleep_for(1000ms);  // the agent's own status post hangs by now
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(rss_kb(agent.pid()), rss_before + 24 * 1024) << "64 MiB of statuses held in a 16 MiB bound";
#endif
    peer.reset();
    auto sent = std::chrono::steady_clock::now();
    agent.signal(c.sig);
    EXPECT_TRUE(eventually([&] { return !alive(lldb); }, 1000ms)) << c.mode << ": the signal waited for the post";
    auto status = agent.wait(10000ms);
    ASSERT_TRUE(status) << c.mode;
    EXPECT_EQ(*status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 4000ms) << "the linger and the last flush";
  }
}

// The server dies while the agent runs and comes back on the same port: the status it never
// got and every trace of the outage arrive once it answers again.
TEST(Fault, WhatTheServerMissedDuringAnOutageArrivesOnceItAnswers) {
  AgentRoot root(true);
  int port = unused_port();
  Process agent(agent_args(root, port, "cli"),
                with_timings(ompi_ranks(120, 0, 1, 1), "launch_test=1,linger=30,retry_first=0.2,retry_last=0.5"));
  fs::path sock = root.rank_dir(120) / "server.sock";
  ASSERT_TRUE(eventually([&] { return log_has(root, 120, "Success to launch lldbserver"); }, 8000ms)) << agent.err();
  UniqueFd peer = connect_unix(sock), other_rank = connect_unix(sock);
  for (int i = 0; i < 6; ++i) {
    send_all(peer.get(), "operation:outage;seq:" + std::to_string(i));
    std::this_thread::sleep_for(100ms);
  }
  send_all(other_rank.get(), status_text(121));
  std::this_thread::sleep_for(1000ms);
  EXPECT_TRUE(log_has(root, 120, "it is kept and sent again"));

  PortingServer server(root.server_dir(), {"--port", std::to_string(port)});
  EXPECT_TRUE(eventually([&] {
    std::string statuses = taken(server, "rank_info");
    return statuses.find("\"rank\": 120") != std::string::npos && statuses.find("\"rank\": 121") != std::string::npos;
  }, 10000ms)) << taken(server, "rank_info");
  EXPECT_TRUE(eventually([&] {
    std::string traces = taken(server, "group_info");
    for (int i = 0; i < 6; ++i)
      if (traces.find("\"seq\": \"" + std::to_string(i) + "\"") == std::string::npos) return false;
    return true;
  }, 10000ms)) << taken(server, "group_info");
  EXPECT_TRUE(log_has(root, 120, "The porting server answers again"));
}

// A local master killed outright leaves its socket file; the next one replaces it, and the
// rank finds it and sends its status again.
TEST(Fault, RankWhoseLocalMasterDiesSendsItsStatusToTheNextOne) {
  AgentRoot root(false);
  fs::path sock = root.rank_dir(130) / "server.sock";
  auto master = std::make_unique<StandInMaster>(root, 130);
  Process agent(agent_args(root, 9, "cli"), with_timings(ompi_ranks(131, 1, 2, 2), "launch_test=1,linger=30"));
  std::vector<UniqueFd> traces;
  auto [conn, first] = master->accept_status(traces);
  ASSERT_TRUE(conn) << agent.err();
  std::smatch port;
  ASSERT_TRUE(std::regex_search(first, port, std::regex(R"re("port": (\d+))re"))) << first;
  conn.reset();
  traces.clear();
  master.reset();
  std::this_thread::sleep_for(500ms);  // the rank sees the master gone and looks again
  fs::remove(sock);
  master = std::make_unique<StandInMaster>(root, 130);
  auto [again, second] = master->accept_status(traces);
  ASSERT_TRUE(again) << "the rank never came to the new local master";
  EXPECT_NE(second.find("\"port\": " + port[1].str() + ","), std::string::npos) << second;
  EXPECT_NE(second.find("\"rank\": 131"), std::string::npos) << second;
}

// An answer far beyond what a call returns is cut while it arrives, not held whole.
TEST(Fault, HugeAnswerIsCutWhileItArrives) {
  AgentRoot root(true);
  PortingServer server(root.server_dir(), {"--answer-bytes", std::to_string(48 << 20)});
  Process agent(agent_args(root, server.port(), "cli"), with_timings(ompi_ranks(140, 0, 1, 1), "launch_test=1,linger=0.5"));
  EXPECT_TRUE(eventually([&] { return log_has(root, 140, "the answer is larger than 1048576 bytes"); }, 10000ms))
      << read_file(root.rank_dir(140) / "agent.log").substr(0, 3000);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  std::ifstream in("/proc/" + std::to_string(agent.pid()) + "/status");
  long peak = -1;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) peak = std::stol(line.substr(6));
  EXPECT_LT(peak, 40 * 1024) << "peak resident size in KiB";
#endif
  agent.signal(SIGTERM);
  EXPECT_TRUE(agent.wait(10000ms));
}

// At a descriptor limit that idle peers reach, a peer already connected and the agent's own
// status still get through; the refusals are said once, not per peer, and what a peer forges
// (terminal escapes, line breaks) reaches the log escaped.
TEST(Fault, IdlePeersAtTheDescriptorLimitAndForgedLines) {
  AgentRoot root(true);
  PortingServer server(root.server_dir());
  std::vector<std::string> args = agent_args(root, server.port(), "cli");
  args.insert(args.begin(), {"/usr/bin/prlimit", "--nofile=160:160", "--"});
  Process agent(args, with_timings(ompi_ranks(150, 0, 1, 1), "launch_test=1,linger=30"));
  fs::path sock = root.rank_dir(150) / "server.sock";
  ASSERT_TRUE(eventually([&] { return fs::exists(sock); }, 8000ms)) << agent.err();
  UniqueFd early = connect_unix(sock);
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(connect_unix(sock));
  send_all(early.get(), "operation:marker;seq:1");
  idle.clear();
  UniqueFd forger = connect_unix(sock);
  send_all(forger.get(), "{\"forged\": \x1b[2J\nFAKE [ERROR] line");
  EXPECT_TRUE(eventually([&] { return taken(server, "group_info").find("\"marker\"") != std::string::npos; }, 10000ms));
  EXPECT_TRUE(eventually([&] { return taken(server, "rank_info").find("\"rank\": 150") != std::string::npos; }, 10000ms));
  ASSERT_TRUE(eventually([&] { return log_has(root, 150, "forged"); }, 5000ms));
  std::string log = read_file(root.rank_dir(150) / "agent.log");
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find("\nFAKE"), std::string::npos);
  EXPECT_EQ(log.find("Couldn't connect"), std::string::npos) << "the server was up all along";
  std::size_t refusals = 0;
  for (auto at = log.find("Refused a collection peer"); at != std::string::npos;
       at = log.find("Refused a collection peer", at + 1))
    ++refusals;
  EXPECT_GE(refusals, 1u);
  EXPECT_LE(refusals, 2u) << "said at most once a minute";
  EXPECT_TRUE(agent.running());
}

// Idle peers leave the posts their descriptors at any limit, also one lowered while the agent
// runs: a connected peer's traces and the master's own status get through. A post that fails for
// want of descriptors says so, rather than blame a server that is up.
TEST(Fault, PostsKeepTheirDescriptorsAtAnyLimit) {
#ifdef __SANITIZE_ADDRESS__
  // UndefinedBehaviorSanitizer checks a vtable by writing it to a pipe of its own, which an agent
  // with no descriptor free can't make, and then reports every object as invalid.
  GTEST_SKIP() << "needs an agent built without the sanitizers: the plain suite runs it";
#endif
  AgentRoot root(true);
  PortingServer server(root.server_dir());
  Process agent(agent_args(root, server.port(), "cli"), with_timings(ompi_ranks(170, 0, 1, 1), "launch_test=1,linger=30"));
  fs::path sock = root.rank_dir(170) / "server.sock";
  ASSERT_TRUE(eventually([&] { return fs::exists(sock); }, 8000ms)) << agent.err();
  auto set_limit = [&](const std::string& limit) {
    Process prlimit({"/usr/bin/prlimit", "--pid", std::to_string(agent.pid()), "--nofile=" + limit});
    return prlimit.wait(5000ms) == 0;
  };
  UniqueFd early = connect_unix(sock);
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 80; ++i) idle.push_back(connect_unix(sock));
  ASSERT_TRUE(eventually([&] { return fd_targets(agent.pid()).size() > 90; }, 5000ms));

  // Lowered under what the agent holds already: no post can open its socket.
  ASSERT_TRUE(set_limit("64:64"));
  send_all(early.get(), "operation:marker;seq:1");
  EXPECT_TRUE(eventually([&] { return log_has(root, 170, "the server was not reached: "); }, 15000ms))
      << read_file(root.rank_dir(170) / "agent.log");

  // Those peers go and as many come: the agent takes only what leaves the posts their reserve.
  idle.clear();
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 80; ++i) idle.push_back(connect_unix(sock));
  send_all(early.get(), "operation:marker;seq:2");
  EXPECT_TRUE(eventually([&] { return taken(server, "group_info").find("\"seq\": \"2\"") != std::string::npos; }, 20000ms))
      << read_file(root.rank_dir(170) / "agent.log");
  EXPECT_TRUE(eventually([&] { return taken(server, "group_info").find("\"seq\": \"1\"") != std::string::npos; }, 20000ms))
      << "kept while no post could be made, and sent once one can";
  EXPECT_TRUE(eventually([&] { return taken(server, "rank_info").find("\"rank\": 170") != std::string::npos; }, 20000ms));
  EXPECT_TRUE(log_has(root, 170, "are kept for the posts"));
  EXPECT_LE(fd_targets(agent.pid()).size(), 64u);
  EXPECT_TRUE(agent.running()) << agent.err();
}

// With --debug and standard output a pipe whose reader has gone, the run goes on and the file
// log says why the console copy stopped.
TEST(Fault, ConsoleWhoseReaderHasGoneIsLeftAndTheRunGoesOn) {
  AgentRoot root(false);
  StandInMaster master(root, 160);
  std::vector<std::string> args = {"/bin/bash", "-o", "pipefail", "-c", "\"$@\" | true", "bash", root.agent().string(),
                                   "-d", "-a", "127.0.0.1", "-p", "9", "-n", "job", "-m", "cli", test_app(), "2"};
  Process shell(args, with_timings(ompi_ranks(161, 1, 2, 2), "launch_test=1,linger=0.2"));
  std::vector<UniqueFd> traces;
  auto [conn, status] = master.accept_status(traces);
  ASSERT_TRUE(conn) << shell.err();
  EXPECT_NE(status.find(R"("status": 1)"), std::string::npos) << status;
  // Several lines went to the closed pipe by now; the workload waits for a debugger, so the
  // run is ended as a launcher would.
  std::optional<pid_t> agent;
  for (pid_t child : children_of(shell.pid()))
    if (read_file("/proc/" + std::to_string(child) + "/cmdline").find("agent") != std::string::npos) agent = child;
  ASSERT_TRUE(agent);
  ::kill(*agent, SIGTERM);
  auto code = shell.wait(10000ms);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << "the agent's own status, through pipefail";
  EXPECT_TRUE(log_has(root, 161, "Stopped logging to standard output: Broken pipe"));
}

// An agent killed outright takes its debug server (a parent-death signal) and the workload
// that server started, which waits at its first instruction for a debugger; and a workload a
// debugger let run goes with its debug server.
TEST(Fault, AgentKilledOutrightLeavesNothingRunning) {
  AgentRoot root(false);
  StandInMaster listener(root, 170);
  for (bool continued : {false, true}) {
    int rank = continued ? 172 : 171;
    Process agent(agent_args(root, 9, "cli"), with_timings(ompi_ranks(rank, rank - 170, 3, 3), "launch_test=1,linger=0.5"));
    std::vector<UniqueFd> traces;
    auto [conn, status] = listener.accept_status(traces);
    std::smatch port;
    ASSERT_TRUE(std::regex_search(status, port, std::regex(R"re("port": (\d+))re"))) << status;
    pid_t lldb = children_of(agent.pid()).at(0);
    std::vector<pid_t> workload = children_of(lldb);
    ASSERT_EQ(workload.size(), 1u);
    std::optional<Process> debugger;
    if (continued) {  // the tool's debugger connects and lets the workload run
      debugger.emplace(std::vector<std::string>{"/usr/bin/lldb", "-b", "-o", "gdb-remote 127.0.0.1:" + port[1].str(),
                                                "-o", "continue"});
      ASSERT_TRUE(eventually([&] {
        std::string stat = read_file("/proc/" + std::to_string(workload[0]) + "/stat");
        auto end = stat.rfind(')');
        return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';  // asleep in its run
      }, 10000ms));
    }
    ::kill(agent.pid(), SIGKILL);
    EXPECT_TRUE(eventually([&] { return !alive(lldb) && !alive(workload[0]); }, 3000ms))
        << (continued ? "running" : "waiting") << " workload left behind";
  }
}

// The start-up probe of a web-mode local master against a server that takes the request and
// never answers: bounded as a whole, so the master gives up in time (and its ranks with it); a
// signal during the probe is handled at once, and the sequence goes on.
TEST(Fault, ProbeOfAServerThatNeverAnswersIsBounded) {
  AgentRoot root(true);
  PortingServer server(root.server_dir(), {"--hang-after", "0"});
  for (int sig : {0, SIGTERM}) {
    const int rank = sig ? 181 : 180;
    Process agent(agent_args(root, server.port(), "web"),
                  with_timings(ompi_ranks(rank, 0, 1, 1), "probe_timeout=2,attempt_interval=0.1,linger=0.5"));
    if (sig) {
      std::this_thread::sleep_for(700ms);  // the first attempt waits for its answer
      agent.signal(sig);
      EXPECT_TRUE(eventually([&] { return agent.err().find("Recieved signal[15]") != std::string::npos; }, 1000ms))
          << agent.err();
    }
    auto status = agent.wait(8000ms);
    ASSERT_TRUE(status) << "the probe went on past its bound: " << agent.err();
    EXPECT_EQ(*status, 0);
    EXPECT_NE(agent.err().find("The porting server did not answer the connection probe within 2 s"), std::string::npos)
        << agent.err();
    EXPECT_NE(agent.err().find("Failed to access the porting server."), std::string::npos) << agent.err();
  }
}

// A signal while the agent's own status is being posted to a server that took the connection
// and never answers: the debug server goes within a second, the drain and the linger run as
// after any end, and the post that got no answer is said in the log. SIGHUP is taken as SIGTERM.
TEST(Fault, SignalDuringAPostInFlightIsActedOnAtOnce) {
  AgentRoot root(true);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    const int rank = 190 + sig;
    PortingServer server(root.server_dir(), {"--hang-after", "0"});
    Process agent(agent_args(root, server.port(), "cli"),
                  with_timings(ompi_ranks(rank, 0, 1, 1), "launch_test=1,exit_timeout=1,linger=1,final_flush=0.5"));
    ASSERT_TRUE(eventually([&] { return log_has(root, rank, "Success to launch lldbserver"); }, 8000ms))
        << agent.err();
    auto children = children_of(agent.pid());
    ASSERT_FALSE(children.empty());
    pid_t lldb = children.front();
    std::this_thread::sleep_for(1000ms);  // one second into the status post
    auto sent = std::chrono::steady_clock::now();
    agent.signal(sig);
    EXPECT_TRUE(eventually([&] { return !alive(lldb); }, 1000ms)) << "signal " << sig << " waited for the post";
    EXPECT_TRUE(eventually([&] { return log_has(root, rank, "Recieved signal[" + std::to_string(sig) + "]"); }, 1000ms));
    EXPECT_TRUE(agent.running()) << "signal " << sig << ": no drain, no linger";
    auto status = agent.wait(10000ms);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << "signal " << sig;
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 2000ms) << "signal " << sig << ": the drain and the linger";
    const std::string log = read_file(root.rank_dir(rank) / "agent.log");
    EXPECT_NE(log.find("had no answer from the porting server"), std::string::npos) << log;
    EXPECT_NE(log.find("rank_info"), std::string::npos) << log;
  }
}

// The server's listener goes away in the middle of a run and comes back on the same port: the
// traces of the outage were never sent to anyone, so none of them is lost.
TEST(Fault, OutageInTheMiddleOfARunKeepsItsTraces) {
  AgentRoot root(true);
  for (std::string mode : {"cli", "web"}) {
    const int rank = mode == "cli" ? 200 : 201;
    auto server = std::make_unique<PortingServer>(root.server_dir());
    const int port = server->port();
    Process agent(agent_args(root, port, mode),
                  with_timings(ompi_ranks(rank, 0, 1, 1), "launch_test=1,linger=30,retry_first=0.2,retry_last=0.5"));
    fs::path sock = root.rank_dir(rank) / "server.sock";
    ASSERT_TRUE(eventually([&] { return log_has(root, rank, "Success to launch lldbserver"); }, 8000ms)) << agent.err();
    ASSERT_TRUE(eventually([&] {
      return taken(*server, "rank_info").find("\"rank\": " + std::to_string(rank)) != std::string::npos;
    }, 5000ms));
    UniqueFd peer = connect_unix(sock);
    send_all(peer.get(), "operation:before;seq:x");
    ASSERT_TRUE(eventually([&] { return taken(*server, "group_info").find("before") != std::string::npos; }, 5000ms));
    server.reset();  // the listener closes with the server
    for (int i = 0; i < 6; ++i) {
      send_all(peer.get(), "operation:outage;seq:" + std::to_string(i));
      std::this_thread::sleep_for(250ms);
    }
    std::this_thread::sleep_for(500ms);
    PortingServer again(root.server_dir(), {"--port", std::to_string(port)});
    EXPECT_TRUE(eventually([&] {
      std::string traces = taken(again, "group_info");
      for (int i = 0; i < 6; ++i)
        if (traces.find("\"seq\": \"" + std::to_string(i) + "\"") == std::string::npos) return false;
      return true;
    }, 10000ms)) << mode << ": " << taken(again, "group_info");
    EXPECT_EQ(taken(again, "group_info").find("\"operation\": \"loss\""), std::string::npos)
        << mode << ": " << taken(again, "group_info");
  }
}

// With --debug and standard output a pipe that nobody reads, the log's lines wait for the pipe
// no longer than a moment: a signal is still acted on within a second, and the run ends as
// after any signal.
TEST(Fault, ConsoleThatTakesNothingHoldsBackNoSignal) {
  AgentRoot root(true);
  PortingServer server(root.server_dir());
  const int rank = 210;
  std::vector<std::string> args = {"/bin/bash", "-c", "\"$@\" | sleep 600", "bash", root.agent().string(), "-d",
                                   "-a", "127.0.0.1", "-p", std::to_string(server.port()), "-n", "job", "-m", "cli",
                                   test_app(), "60"};
  Process shell(args, with_timings(ompi_ranks(rank, 0, 1, 1), "launch_test=1,linger=0.5"));
  ASSERT_TRUE(eventually([&] { return log_has(root, rank, "Success to launch lldbserver"); }, 8000ms)) << shell.err();
  std::optional<pid_t> agent;
  for (pid_t child : children_of(shell.pid()))
    if (read_file("/proc/" + std::to_string(child) + "/cmdline").find("agent") != std::string::npos) agent = child;
  ASSERT_TRUE(agent);
  pid_t lldb = children_of(*agent).at(0);
  // Each pass's payload is logged at debug level: far more than the pipe holds.
  UniqueFd peer = connect_unix(root.rank_dir(rank) / "server.sock");
  for (int i = 0; i < 50; ++i) send_all(peer.get(), "operation:send;rank:1;fill:" + std::string(4000, 'x'));
  // (The first of them reach the server; whether the rest do is no matter here.)
  eventually([&] { return taken(server, "group_info").find("fill") != std::string::npos; }, 3000ms);
  std::this_thread::sleep_for(500ms);
  peer.reset();  // a local master ends only once its peers have gone
  ::kill(*agent, SIGTERM);
  EXPECT_TRUE(eventually([&] { return !alive(lldb); }, 1000ms)) << "the signal waited for the console";
  EXPECT_TRUE(eventually([&] { return !alive(*agent); }, 8000ms)) << "the agent never ended";
  EXPECT_TRUE(log_has(root, rank, "Recieved signal[15]"));
}

// A local master whose accept loop is paused (its connection pool full) leaves connections in
// its listen backlog; once that is full too, a rank's connect must not hold the main thread, and
// with it the signals: SIGTERM ends the waiting rank at once.
TEST(Fault, FullListenBacklogOfTheLocalMasterHoldsBackNoSignal) {
  AgentRoot root(false);
  const fs::path sock = root.rank_dir(220) / "server.sock";
  fs::create_directories(sock.parent_path());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr = unix_address(sock);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);  // never accepts
  std::vector<UniqueFd> queued;
  for (int i = 0; i < 8; ++i) {
    UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(c.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
    queued.push_back(std::move(c));
  }
  const fs::path job = root.path() / "jobs" / test_job_key();
  fs::create_directories(job);
  write_file(job / (get_hostname().value() + ".master"), "{\"socket\": \"" + sock.string() + "\", \"rank\": 220}");
  Process agent(agent_args(root, 9, "cli"), with_timings(ompi_ranks(221, 1, 2, 2), "linger=30"));
  std::this_thread::sleep_for(700ms);
  agent.signal(SIGTERM);
  auto status = agent.wait(1500ms);
  ASSERT_TRUE(status) << "the connect held the signal back";
  EXPECT_EQ(*status, 128 + SIGTERM);
  EXPECT_NE(agent.err().find("while waiting for the local master"), std::string::npos) << agent.err();
}

// A local master whose collection can't run (its accept loop fails: no descriptor for its
// epoll) can't take the node's reports: it ends at once, with the reason and a failure status,
// and takes its debug server with it.
TEST(Fault, AFailedCollectionEndsTheLocalMasterWithItsReason) {
  AgentRoot root(true);
  const fs::path result = root.path() / "result";
  const int child = in_child([&] {
    // The filter goes with the agent and everything it starts.
    deny_syscall(SYS_epoll_create1, EMFILE);
    Process agent(agent_args(root, 9, "cli"), with_timings(ompi_ranks(230, 0, 1, 1), "launch_test=1,linger=30"));
    std::optional<int> status;
    std::optional<pid_t> server;
    for (auto until = std::chrono::steady_clock::now() + 20s; !status && std::chrono::steady_clock::now() < until;) {
      if (!server)
        if (auto children = children_of(agent.pid()); !children.empty()) server = children.front();
      status = agent.wait(50ms);
    }
    const bool server_gone = server && eventually([&] { return !process_alive(*server); }, 3000ms);
    std::ofstream(result) << (status ? std::to_string(*status) : "running") << "\n"
                          << (server ? server_gone ? "server gone" : "server alive" : "no server seen") << "\n"
                          << agent.err();
    return 0;
  });
  ASSERT_EQ(child, 0);
  const std::string outcome = read_file(result);
  const std::string status = outcome.substr(0, outcome.find('\n'));
  ASSERT_NE(status, "running") << "the agent went on without its collection";
  EXPECT_EQ(status, "1") << outcome;
  EXPECT_NE(outcome.find("\nserver gone\n"), std::string::npos) << outcome;
  EXPECT_NE(outcome.find("agent: The collection of this node's reports failed: epoll: Too many open files"), std::string::npos)
      << outcome;
  const std::string log = read_file(root.rank_dir(230) / "agent.log");
  EXPECT_NE(log.find("Thread uds-accept failed: epoll"), std::string::npos) << log;
  EXPECT_NE(log.find("[ERROR]"), std::string::npos) << log;
  EXPECT_NE(log.find("agent: The collection of this node's reports failed: epoll: Too many open files"), std::string::npos) << log;
}
