#include "agent.h"
#include "attach_pid.h"
#include "input_checks.h"
#include "job_key.h"
#include "launch_plan.h"
#include "port_use.h"
#include "proc_info.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

using namespace testing_support;

namespace {

// An Agent whose reports are recorded, in a temp root, with rank variables set.
class LaunchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.workload = {test_app()};
    // Local rank 1 makes the Agent take the second element of a host's attach map, as the cases
    // below rely on.
    setenv("OMPI_COMM_WORLD_RANK", "1", 1);
    setenv("OMPI_COMM_WORLD_LOCAL_RANK", "1", 1);
    client = fresh_client();
    // The attach pid is process-wide state. It is cleared before and after each test so that one
    // test's attach can't reach the next.
    set_attach_pid(std::nullopt);
  }
  void TearDown() override {
    unsetenv("OMPI_COMM_WORLD_RANK");
    unsetenv("OMPI_COMM_WORLD_LOCAL_RANK");
    // LD_LIBRARY_PATH is set by some tests and removed here whether they set it or not.
    unsetenv("LD_LIBRARY_PATH");
    set_attach_pid(std::nullopt);
  }
  // A new Agent of `settings` in the temp root, reporting to a new recording client.
  RecordingClient* fresh_client() {
    // The Agent takes ownership of the client, so a raw pointer is kept for reading what it
    // recorded. It points at a live client only while agent_ holds this Agent, and the next
    // fresh_client replaces both.
    auto c = std::make_unique<RecordingClient>();
    RecordingClient* raw = c.get();
    // The Agent gets a one-second launch_test, and its master directory is the rank0 directory
    // under the root.
    agent_ = std::make_unique<Agent>(settings, AgentTimings{.launch_test = Seconds(1)},
                                     Agent::Parts{.porting = std::move(c), .root_dir = root.path(), .master_directory = root.path() / "rank0"});
    return raw;
  }
  AgentRoot root{false};
  AgentSettings settings;
  std::unique_ptr<Agent> agent_;
  Agent& agent() { return *agent_; }
  RecordingClient* client;
};

TEST_F(LaunchFixture, EnvironmentOfTheDebugServer) {
  // An inherited LD_PRELOAD is replaced by the tool's own library, not kept next to it.
  setenv("LD_PRELOAD", "/somewhere/inherited.so", 1);
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  // The first entry of LD_LIBRARY_PATH is dropped, the rest are trimmed of spaces and empty ones
  // are removed. An unset or empty variable stays out of the server's environment, while "/only"
  // leaves it present and empty.
  const std::vector<Case> cases = {
      {"/a: /b ::/c", "/b:/c"}, {std::nullopt, std::nullopt}, {"", std::nullopt}, {"/only", ""}, {" : ", ""}};
  for (auto& c : cases) {
    if (c.in)
      setenv("LD_LIBRARY_PATH", c.in->c_str(), 1);
    else
      unsetenv("LD_LIBRARY_PATH");
    // current_environment is read after the setenv above, so the builder sees this case's value.
    Environment env = init_lldb_server_env(
        current_environment(),
        {.root_dir = root.path(), .master_directory = root.path() / "rank0", .deadlock_interval = "15"});
    if (c.out) {
      ASSERT_TRUE(env.count("LD_LIBRARY_PATH")) << c.in.value_or("<unset>");
      EXPECT_EQ(env["LD_LIBRARY_PATH"], *c.out);
    } else {
      EXPECT_FALSE(env.count("LD_LIBRARY_PATH")) << c.in.value_or("<unset>");
    }
    EXPECT_EQ(env["LD_PRELOAD"], (root.path() / "libvostra.so").string());  // libstdc++.so.6.0.30 is on Debian 12
    EXPECT_EQ(env["ROOT_DIR"], (root.path() / "rank0").string());
    EXPECT_EQ(env["DYLD_INSERT_LIBRARIES"], "/dev/null");
    EXPECT_EQ(env["DEADLOCK_INTERVAL"], "15");
  }
  unsetenv("LD_PRELOAD");
}

TEST(LaunchPlan, CommandOfLaunchMode) {
  auto command = init_lldb_server_cmd(
      {.root_dir = "/opt/tool", .port = 10040, .workload = {"/bin/app", "-x", "--y"}, .local_rank = 1});
  // lldb-server is started in gdbserver mode on all interfaces at the given port, with the
  // workload and its arguments after --.
  EXPECT_EQ(command.argv,
            (std::vector<std::string>{"/opt/tool/lldb-server", "g", "0.0.0.0:10040", "--", "/bin/app", "-x", "--y"}));
  EXPECT_FALSE(command.failure);
  EXPECT_FALSE(command.attach_pid);
}

TEST(LaunchPlan, AttachMapPicksThisHostAndLocalRank) {
  // node_pids maps host names to arrays of pid strings. The host's array is indexed by local rank,
  // so local rank 1 picks 302 and the command attaches instead of launching.
  auto command = init_lldb_server_cmd({.root_dir = "/opt/tool",
                                       .port = 10040,
                                       .workload = {"/bin/app"},
                                       .node_pids = R"({"here": ["301", "302"], "other": ["1"]})",
                                       .host = "here",
                                       .local_rank = 1});
  EXPECT_EQ(command.argv, (std::vector<std::string>{"/opt/tool/lldb-server", "g", "0.0.0.0:10040", "--attach", "302"}));
  EXPECT_EQ(command.attach_pid, 302);
  EXPECT_FALSE(command.failure);
}

TEST_F(LaunchFixture, BadAttachMapsGiveOneReportAndNoDebugServer) {
  const std::string host = get_hostname().value();
  struct Case {
    std::string map, message;
  };
  // Each map names the real host, so that only the intended defect triggers. A zero pid, a pid
  // with a non-digit and a pid written as a JSON number are all invalid pids.
  const std::vector<Case> cases = {
      {"{not json", ""},  // the parser's own description
      {R"({"elsewhere": ["1"]})", "no member for host " + host},
      {R"({")" + host + R"(": ["301"]})", "no element at local rank 1 for host " + host},
      {R"({")" + host + R"(": "301"})", "the member for host " + host + " is not an array"},
      {R"(["301"])", "node_pids is not a JSON object"},
      {R"({")" + host + R"(": ["1", "0"]})", "Attach pid is invalid."},
      {R"({")" + host + R"(": ["1", "12a"]})", "Attach pid is invalid."},
      {R"({")" + host + R"(": ["1", 302]})", "Attach pid is invalid."},
  };
  for (auto& c : cases) {
    settings.node_pids = c.map;
    // Each case gets a new Agent and client, so that only its own report is counted.
    client = fresh_client();
    // stderr is captured to check the diagnostic written for a map that can't be decoded.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(agent().launch_workload()) << c.map;
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(client->taken().size(), 1u) << c.map;
    const Json entry = client->taken()[0].second["rank_info_list"][0];
    // Every bad map ends in one report with status 2 and an empty port.
    EXPECT_EQ(entry["status"], 2);
    EXPECT_EQ(entry["port"], "");
    if (c.message.empty()) {
      // For the malformed map the message is the JSON parser's own, so only its "parse error" part
      // is matched.
      EXPECT_NE(entry["msg"].get<std::string>().find("parse error"), std::string::npos) << entry;
      EXPECT_NE(err.find("Failed to decode node_pids: "), std::string::npos) << err;
    } else {
      EXPECT_EQ(entry["msg"], c.message);
    }
    // No debug server may be left behind, and no port is recorded.
    EXPECT_FALSE(agent().debug_server()) << c.map;
    EXPECT_FALSE(agent().debug_server_port()) << c.map;
  }
}

TEST_F(LaunchFixture, MissingDebugServerIsReported) {
  // With the server binary gone, the report carries the system's error text for the missing file.
  fs::remove(root.path() / "lldb-server");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(agent().launch_workload());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Failed to launch lldbserver: "), std::string::npos) << err;
  ASSERT_EQ(client->taken().size(), 1u);
  EXPECT_EQ(client->taken()[0].second["rank_info_list"][0]["status"], 2);
  EXPECT_NE(client->taken()[0].second["rank_info_list"][0]["msg"].get<std::string>().find("No such file"), std::string::npos);
}

TEST_F(LaunchFixture, DebugServerThatFailsCarriesItsErrorText) {
  // Local rank 1 picks 999999999. It passes the pid check, but it is above the largest pid Linux
  // allows, so the attach fails.
  settings.node_pids = R"({")" + get_hostname().value() + R"(": ["1", "999999999"]})";
  client = fresh_client();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(agent().launch_workload());
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(client->taken().size(), 1u);
  const Json entry = client->taken()[0].second["rank_info_list"][0];
  EXPECT_EQ(entry["status"], 2);
  EXPECT_NE(entry["msg"].get<std::string>().find("999999999"), std::string::npos) << entry;
  // The Agent ran the plan: the pid it attached to is the one its status reports.
  EXPECT_EQ(get_pid(), 999999999);
  EXPECT_EQ(entry["pid"], 999999999);
}

TEST_F(LaunchFixture, SkipsTakenPortsAndKeepsARunningDebugServer) {
  // With 10040 held on loopback, the port test moves on to a higher port in the window that ends
  // below 10080.
  auto held = bind_loopback(10040);
  ASSERT_TRUE(held) << "port 10040 is busy on this machine";
  setenv("LD_LIBRARY_PATH", "/first: /kept ::/also", 1);
  // The debug server must still be running when its /proc environment is read below.
  settings.workload = {test_app(), "30"};
  client = fresh_client();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(agent().launch_workload());
  testing::internal::GetCapturedStderr();
  // 10040 is held; a port a little above it may still be in TIME_WAIT from an earlier test.
  ASSERT_TRUE(agent().debug_server_port());
  EXPECT_GT(*agent().debug_server_port(), 10040);
  EXPECT_LT(*agent().debug_server_port(), 10080);
  ASSERT_EQ(client->taken().size(), 1u);
  // The whole status entry is compared as text. The pid is this test process's own.
  EXPECT_EQ(to_json_text(client->taken()[0].second["rank_info_list"][0]),
            R"({"port": )" + std::to_string(*agent().debug_server_port()) + R"(, "rank": 1, "pid": )" +
                std::to_string(getpid()) + R"(, "status": 1, "msg": ""})");

  // The environment as the running debug server has it.
  std::ifstream in("/proc/" + std::to_string(agent().debug_server()->pid()) + "/environ", std::ios::binary);
  std::map<std::string, std::string> env;
  // Entries in /proc/<pid>/environ are separated by NUL bytes, and each is split at its first =.
  for (std::string kv; std::getline(in, kv, '\0');) env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
  EXPECT_EQ(env["LD_LIBRARY_PATH"], "/kept:/also");
  EXPECT_EQ(env["ROOT_DIR"], (root.path() / "rank0").string());
  EXPECT_EQ(env["DYLD_INSERT_LIBRARIES"], "/dev/null");
  EXPECT_EQ(env["DEADLOCK_INTERVAL"], "");
  EXPECT_EQ(env["LD_PRELOAD"], (root.path() / "libvostra.so").string());
  // clear_env ends the debug server, which is then polled for up to three seconds.
  agent().clear_env();
  EXPECT_TRUE(eventually([&] { return !agent().debug_server()->running(); }, 3000ms));
}

// The whole agent with the real lldb-server and a real lldb client.
int reported_port(const std::string& status) {
  // Reads the port from the first rank entry of a status message.
  auto j = Json::parse(status);
  return j["rank_info_list"][0]["port"].get<int>();
}

// A port that an earlier test's connection left in TIME_WAIT can still be held for a test.
TEST(LoopbackPorts, APortInTimeWaitCanBeHeld) {
  // Without a port, bind_loopback takes any free one and reports it in port.
  auto listener = bind_loopback();
  ASSERT_TRUE(listener);
  ASSERT_EQ(::listen(listener->fd.get(), 1), 0);
  {
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(listener->port));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    UniqueFd accepted(::accept(listener->fd.get(), nullptr, nullptr));
    ASSERT_TRUE(accepted);
    accepted.reset();  // the listener's side closes first: its end of the connection waits in TIME_WAIT
    char byte;
    // A read of zero bytes shows that the client saw the close, so the accepted side's close is
    // done before the listener goes.
    ASSERT_EQ(::read(client.get(), &byte, 1), 0);
  }
  const int port = listener->port;
  listener.reset();
  ASSERT_TRUE(check_port_is_used(port, "127.0.0.1")) << "no TIME_WAIT: the test shows nothing";
  // The port can still be bound even though check_port_is_used reports it busy.
  EXPECT_TRUE(bind_loopback(port));
}

TEST(LaunchProcess, DebuggerClientRunsTheWorkloadToItsEnd) {
  AgentRoot root(false);
  StandInMaster master(root, 0);
  Process agent({root.agent().string(), "-a", "127.0.0.1", "-p", "9", "-n", "t", "-m", "cli", test_app(), "1"},
                with_timings(ompi_ranks(2, 2, 3, 3), "launch_test=1,linger=1"));
  UniqueFd conn = master.accept();
  std::string status = receive_status(conn.get());
  ASSERT_NE(status.find(R"("status": 1)"), std::string::npos) << status << agent.err();
  int port = reported_port(status);
  // For these rank variables the port lies in the forty-port window that starts at 10080.
  EXPECT_GE(port, 10080);
  EXPECT_LT(port, 10120);
  // A real lldb client connects in batch mode and continues the workload until it exits.
  Process lldb({"/usr/bin/lldb", "-b", "-o", "gdb-remote 127.0.0.1:" + std::to_string(port), "-o", "continue"});
  auto lldb_status = lldb.wait(60000ms);
  ASSERT_TRUE(lldb_status) << lldb.out();
  EXPECT_NE(lldb.out().find("exited with status = 0"), std::string::npos) << lldb.out();
  // lldb-server ends with the program; the agent drains (no pool), lingers 1 s and ends.
  auto agent_status = agent.wait(10000ms);
  ASSERT_TRUE(agent_status);
  EXPECT_EQ(*agent_status, 0);
  // The agent logs the full command line of the debug server it launched, joined by spaces.
  std::string log = read_file(root.rank_dir(2) / "agent.log");
  EXPECT_NE(log.find("Success to launch lldbserver, cmd: " + (root.path() / "lldb-server").string() + " g 0.0.0.0:" +
                     std::to_string(port) + " -- " + test_app() + " 1."),
            std::string::npos)
      << log;
}

TEST(LaunchProcess, AttachesToARunningProcess) {
  AgentRoot root(false);
  Process target({test_app(), "60"});
  StandInMaster master(root, 0);
  // The target's pid is at the index of the agent's local rank in its host's array.
  std::string map = R"({")" + get_hostname().value() + R"(": ["1", "1", "1", ")" + std::to_string(target.pid()) + R"("]})";
  Process agent({root.agent().string(), "-a", "127.0.0.1", "-p", "9", "-n", "t", "-m", "cli", "--node-pids", map,
                 test_app()},
                with_timings(ompi_ranks(3, 3, 4, 4), "launch_test=1,linger=1"));
  UniqueFd conn = master.accept();
  std::string status = receive_status(conn.get());
  ASSERT_NE(status.find(R"("status": 1)"), std::string::npos) << status << agent.err();
  EXPECT_NE(status.find(R"("pid": )" + std::to_string(target.pid())), std::string::npos) << status;
  // The target is now traced by lldb-server.
  std::ifstream proc("/proc/" + std::to_string(target.pid()) + "/status");
  std::string line, tracer;
  // A nonzero TracerPid in /proc/<pid>/status shows that the target is traced.
  while (std::getline(proc, line))
    if (line.rfind("TracerPid:", 0) == 0) tracer = line;
  EXPECT_NE(tracer, "TracerPid:\t0");
}

}  // namespace

namespace {

// A rank that isn't the local master, under a listener in the master's place, whose debug
// server runs `test_app 60`. Waits for its status.
struct RunningRank {
  explicit RunningRank(const AgentRoot& root, std::vector<std::string> extra = {}, std::string timings = "launch_test=1,linger=30")
      : master(root, 0) {
    std::vector<std::string> argv{root.agent().string(), "-a", "127.0.0.1", "-p", "9", "-n", "t", "-m", "cli"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(test_app());
    argv.push_back("60");
    agent.emplace(argv, with_timings(ompi_ranks(5, 5, 6, 6), timings));
    conn = master.accept();
    status = receive_status(conn.get());
  }
  StandInMaster master;
  std::optional<Process> agent;
  UniqueFd conn;
  std::string status;
};

TEST(LaunchProcess, NothingItStartedOutlivesTheRun) {
  AgentRoot root(false);
  RunningRank rank(root);
  ASSERT_NE(rank.status.find(R"("status": 1)"), std::string::npos) << rank.status << rank.agent->err();
  // The agent has one child, the debug server, and that server has one child, the workload.
  auto servers = children_of(rank.agent->pid());
  ASSERT_EQ(servers.size(), 1u);
  auto workloads = children_of(servers[0]);
  ASSERT_EQ(workloads.size(), 1u) << "lldb-server started the workload";
  const pid_t workload = workloads[0];
  rank.agent->signal(SIGTERM);
  // The run ends (the agent lingers); by then neither the debug server nor the workload may
  // run. This test is itself a subreaper, so an orphan would come to it alive: look before
  // any clean-up does.
  ASSERT_TRUE(eventually([&] { return !process_alive(servers[0]); }, 5000ms));
  EXPECT_TRUE(eventually([&] { return !process_alive(workload); }, 3000ms))
      << "the workload outlived its debug server";
  // SIGTERM ends the run, but the agent process itself stays for its linger of 30 seconds.
  EXPECT_TRUE(rank.agent->running()) << "the agent itself lingers";
}

TEST(LaunchProcess, DebugServerAndWorkloadGetNoDescriptorOfTheAgent) {
  AgentRoot root(false);
  RunningRank rank(root);
  ASSERT_NE(rank.status.find(R"("status": 1)"), std::string::npos) << rank.status;
  const pid_t server = children_of(rank.agent->pid()).at(0);
  const pid_t workload = children_of(server).at(0);
  std::set<std::string> agents_own;
  // The descriptors above 2 that the agent holds, known by their targets, must not show up in the
  // debug server or the workload.
  for (auto& [fd, target] : fd_targets(rank.agent->pid()))
    if (fd > 2) agents_own.insert(target);
  // The log being among them shows that the check below has something to find.
  ASSERT_TRUE(agents_own.count((root.rank_dir(5) / "agent.log").string())) << "the agent's log is open";
  for (pid_t p : {server, workload})
    for (auto& [fd, target] : fd_targets(p))
      EXPECT_FALSE(fd > 2 && agents_own.count(target)) << "process " << p << " holds fd " << fd << " -> " << target;
  // The workload holds exactly three descriptors.
  EXPECT_EQ(fd_targets(workload).size(), 3u);
}

TEST(LaunchProcess, AttachedProcessIsTheUsersAndStaysWhenTheAgentStops) {
  AgentRoot root(false);
  Process target({test_app(), "60"});
  // Six elements, the last one holding the target's pid, fit the local rank that RunningRank's
  // variables give.
  std::string map = R"({")" + get_hostname().value() + R"(": ["1", "1", "1", "1", "1", ")" + std::to_string(target.pid()) + R"("]})";
  RunningRank rank(root, {"--node-pids", map});
  ASSERT_NE(rank.status.find(R"("status": 1)"), std::string::npos) << rank.status << rank.agent->err();
  const pid_t server = children_of(rank.agent->pid()).at(0);
  rank.agent->signal(SIGTERM);
  ASSERT_TRUE(eventually([&] { return !process_alive(server); }, 5000ms));
  // A short wait lets any signal passed on to the target take effect before it is checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(target.running()) << "the attached process belongs to the user";
}

// The soft limit of open files of a process, from /proc.
std::optional<long long> open_files_limit(pid_t pid) {
  // Parses the soft value, the first number after the label in /proc/<pid>/limits; nullopt when
  // there is no such line.
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Max open files", 0) == 0) return std::stoll(line.substr(std::string("Max open files").size()));
  return std::nullopt;
}

// A local master raises its own descriptor limit for its peers' connections; the debug server
// and the workload get the one the launcher gave the agent.
TEST(LaunchProcess, DebugServerAndWorkloadGetTheDescriptorLimitTheAgentWasStartedWith) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 64) GTEST_SKIP() << "a hard limit of open files too low to lower";
  // The soft limit is one below the hard limit, or 1000 if that is lower, so the local master's
  // raise to the hard limit can be seen.
  const rlim_t soft = std::min<rlim_t>(limit.rlim_max - 1, 1000);
  AgentRoot root(true);
  // Unlike the other launches, a PortingServer runs in the root, and the rank variables make this
  // agent a local master.
  PortingServer server(root.server_dir());
  // prlimit starts the agent with the lowered soft limit and the original hard limit.
  Process agent({"/usr/bin/prlimit", "--nofile=" + std::to_string(soft) + ":" + std::to_string(limit.rlim_max), "--",
                 root.agent().string(), "-a", "127.0.0.1", "-p", std::to_string(server.port()), "-n", "t", "-m", "cli",
                 test_app(), "60"},
                with_timings(ompi_ranks(32, 0, 1, 1), "launch_test=1,linger=1"));
  // No master connection is awaited here, so the successful launch is read from the agent's log.
  ASSERT_TRUE(eventually([&] {
    return read_file(root.rank_dir(32) / "agent.log").find("Success to launch") != std::string::npos;
  }, 10000ms)) << agent.err();
  ASSERT_EQ(open_files_limit(agent.pid()), static_cast<long long>(limit.rlim_max)) << "the local master raised its own";
  const pid_t debug_server = children_of(agent.pid()).at(0);
  const pid_t workload = children_of(debug_server).at(0);
  EXPECT_EQ(open_files_limit(debug_server), static_cast<long long>(soft));
  EXPECT_EQ(open_files_limit(workload), static_cast<long long>(soft));
}

// The children of `parent` from the whole process table (zombies included), with their states.
std::map<pid_t, std::string> children_with_states(pid_t parent) {
  std::map<pid_t, std::string> out;
  std::error_code ec;
  // Scans each numeric entry of /proc. Field 4 of its stat is the parent pid and field 3 is the
  // state letter, with ? when it can't be read.
  for (auto& e : fs::directory_iterator("/proc", ec)) {
    auto pid = natural_value(e.path().filename().string());
    // natural_value gives nullopt for names that aren't numbers, such as self, and these are
    // skipped.
    if (!pid) continue;
    auto p = static_cast<pid_t>(*pid);
    if (process_stat_field(p, 4) == std::to_string(parent)) out[p] = process_stat_field(p, 3).value_or("?");
  }
  return out;
}

// A workload that leaves helpers behind: they come to the agent, which reaps each as it ends,
// while the debug server runs on.
TEST(LaunchProcess, OrphansOfTheWorkloadAreReapedAsTheyEnd) {
  AgentRoot root(false);
  StandInMaster master(root, 0);
  const fs::path release = root.path() / "release", made = root.path() / "made", script = root.path() / "orphans.sh";
  // Each helper's shell outlives the subshell that started it and ends once `release` exists.
  // The script itself never execs: lldb stops at an exec, and its batch run would end there.
  write_file(script, "#!/bin/sh\nfor i in $(seq 20); do (while [ ! -e " + release.string() +
                         " ]; do sleep 0.2; done &); done\n: > " + made.string() + "\nsleep 60\n");
  // owner_all makes the script executable, so the agent can run it directly.
  fs::permissions(script, fs::perms::owner_all);
  Process agent({root.agent().string(), "-a", "127.0.0.1", "-p", "9", "-n", "t", "-m", "cli", script.string()},
                with_timings(ompi_ranks(4, 4, 5, 5), "launch_test=1,linger=1"));
  UniqueFd conn = master.accept();
  std::string status = receive_status(conn.get());
  ASSERT_NE(status.find(R"("status": 1)"), std::string::npos) << status << agent.err();
  const pid_t debug_server = children_of(agent.pid()).at(0);
  // lldb's continue lets the script run. made appears after the script has started all twenty
  // helpers.
  Process lldb({"/usr/bin/lldb", "-b", "-o", "gdb-remote 127.0.0.1:" + std::to_string(reported_port(status)), "-o",
                "continue"});
  ASSERT_TRUE(eventually([&] { return fs::exists(made); }, 30000ms)) << lldb.out();
  // The agent's children other than the debug server, which here are the helpers' shells.
  auto others = [&] {
    auto children = children_with_states(agent.pid());
    children.erase(debug_server);
    return children;
  };
  // Every helper's shell came to the agent when its parent ended.
  ASSERT_TRUE(eventually([&] { return others().size() == 20; }, 10000ms)) << others().size();
  // Creating release ends every helper's loop, and each ended helper must then be reaped, leaving
  // no zombie among the agent's children.
  write_file(release, "");
  EXPECT_TRUE(eventually([&] { return others().empty(); }, 10000ms))
      << others().size() << " children left, " << [&] {
           int zombies = 0;
           for (auto& [pid, state] : others()) zombies += state == "Z";
           return zombies;
         }() << " of them zombies";
  EXPECT_TRUE(process_alive(debug_server));
  EXPECT_TRUE(agent.running());
}

// The port test's resolver fails (here: a private mount namespace where "localhost" is in no
// hosts file): the report says why, instead of 40 ports "in use" and an empty message.
TEST(LaunchProcess, ResolverFailureIsReportedWithItsCause) {
  // Mount namespaces need root and the unshare command; without them the test is skipped.
  if (::geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "needs root and unshare";
  AgentRoot root(false);
  // An empty hosts file and a resolver set to files alone leave localhost unresolvable inside the
  // namespace.
  write_file(root.path() / "hosts", "");
  write_file(root.path() / "nsswitch.conf", "hosts: files\n");
  StandInMaster master(root, 0);
  std::string agent_cmd = root.agent().string() + " -a 127.0.0.1 -p 9 -n t -m cli " + test_app() + " 30";
  // The bind mounts stay inside the unshared namespace, and exec makes the agent the process the
  // test waits on.
  Process agent({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                 "mount --bind " + (root.path() / "hosts").string() + " /etc/hosts && mount --bind " +
                     (root.path() / "nsswitch.conf").string() + " /etc/nsswitch.conf && exec " + agent_cmd},
                with_timings(ompi_ranks(7, 7, 8, 8), "launch_test=1,linger=1"));
  UniqueFd conn = master.accept();
  std::string status = receive_status(conn.get());
  // The report has status 2 and names the resolver's failure as its cause.
  EXPECT_NE(status.find(R"("status": 2)"), std::string::npos) << status << agent.err();
  EXPECT_NE(status.find("cannot resolve localhost"), std::string::npos) << status;
}

}  // namespace
