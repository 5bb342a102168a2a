#include "HTTPSClient.h"
#include "marlix_crypto/marlix_crypto.h"
#include "rpc_client.h"
#include "test_support.h"
#include "utils.h"

#include <gtest/gtest.h>

#include <thread>

using namespace testing_support;

namespace {

// Certificates of a temp root, shared by the tests of this file.
class Channels : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { root = new AgentRoot(true); }
  static void TearDownTestSuite() {
    delete root;
    root = nullptr;
  }
  static AgentRoot* root;
  static std::string cert_dir() { return (root->path() / "tavorin").string(); }
};
AgentRoot* Channels::root = nullptr;

TEST_F(Channels, GetCharOnGoodMissingAndSmallBuffers) {
  TempDir dir;
  std::string ws = (dir.path() / "ws").string();
  seal_password(ws, "s3cret-password");
  std::vector<char> buf(64, 'x');
  EXPECT_EQ(GetChar((ws + "/").c_str(), buf.data(), 64), 0);
  EXPECT_EQ(std::string(buf.data()), "s3cret-password");
  EXPECT_EQ(buf[15], '\0');
  EXPECT_EQ(GetChar(ws.c_str(), buf.data(), 16), 0) << "password and its zero fit exactly";
  EXPECT_NE(GetChar(ws.c_str(), buf.data(), 15), 0) << "no room for the terminating zero";
  EXPECT_NE(GetChar((dir.path() / "missing/").c_str(), buf.data(), 64), 0);
  // Tampering with the sealed file is detected.
  std::string sealed = read_file(ws + "/sealed");
  sealed[sealed.size() / 2] ^= 1;
  write_file(ws + "/sealed", sealed);
  EXPECT_NE(GetChar(ws.c_str(), buf.data(), 64), 0);
}

TEST_F(Channels, KeyPasswordBufferIsWholeAndWiped) {
  auto password = decrypt_key_password(cert_dir() + "/client_passwd", (root->path() / "libmarlix_crypto.so").string());
  ASSERT_EQ(password.size(), 64u);
  EXPECT_EQ(std::string(password.data()).size(), 48u);  // 24 random bytes in hex
  EXPECT_THROW(decrypt_key_password(cert_dir() + "/client_passwd", "/nonexistent/libmarlix_crypto.so"),
               std::runtime_error);
  wipe(password);
  EXPECT_EQ(std::string(password.begin(), password.end()), std::string(64, '0'));
}

TEST_F(Channels, CommandLineModeRoundTrip) {
  PortingServer server(root->server_dir());
  unsetenv("OMPI_COMM_WORLD_RANK");
  setenv("MPI_RANKID", "0", 1);
  RpcClient rpc("127.0.0.1", std::to_string(server.port()), "", "t", cert_dir());
  EXPECT_TRUE(rpc.update_rank_info(10000, ""));
  EXPECT_TRUE(rpc.update_group_info());
  unsetenv("MPI_RANKID");
  auto records = server.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].at("channel"), "cli");
  EXPECT_EQ(records[0].at("destination"), "rank_info");
  EXPECT_EQ(records[0].at("payload"), R"({"task_name": "t", "rank_info_list": [{"port": 10000, "rank": 0, "pid": )" +
                                          std::to_string(getpid()) + R"(, "status": 1, "msg": ""}]})");
  EXPECT_EQ(records[1].at("destination"), "group_info");
}

TEST_F(Channels, ServerThatCannotBeTrustedFailsEveryCall) {
  TempDir other_ca, other_host;
  ASSERT_EQ(std::system(("bash " + std::string(MAKE_DEV_CERTS) + " " + other_ca.path().string()).c_str()), 0);
  // Same CA as the agent's, but a certificate for another host.
  AgentRoot wrong_host_root(false);
  ASSERT_EQ(std::system(("bash " + std::string(MAKE_DEV_CERTS) + " " + wrong_host_root.path().string() +
                         " --server-san DNS:elsewhere.invalid").c_str()),
            0);
  RpcClient rpc_same_ca("127.0.0.1", "1", "", "t", (wrong_host_root.path() / "tavorin").string());
  {
    PortingServer server(other_ca.path() / "porting-server");
    RpcClient rpc("127.0.0.1", std::to_string(server.port()), "", "t", cert_dir());
    EXPECT_THROW(rpc.update_group_info(), std::runtime_error);
    EXPECT_TRUE(server.records().empty());
  }
  {
    PortingServer server(wrong_host_root.server_dir());
    rpc_same_ca.port = std::to_string(server.port());
    try {
      rpc_same_ca.update_group_info();
      ADD_FAILURE() << "a certificate for another host was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("127.0.0.1"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(server.records().empty());
  }
}

TEST_F(Channels, ServerDownIsAnErrorThatReachesTheCaller) {
  RpcClient rpc("127.0.0.1", "1", "", "t", cert_dir());
  EXPECT_THROW(rpc.update_group_info(), std::runtime_error);
}

TEST_F(Channels, WebModeLibraryPostsAndChecksTheServer) {
  PortingServer server(root->server_dir());
  ASSERT_TRUE(SetInfo("127.0.0.1", server.port(), (cert_dir() + "/").c_str()));
  EXPECT_TRUE(PostToPorting("/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/group_info/",
                            R"({"task_name": "t", "group_info_list": ""})"));
  EXPECT_FALSE(PostToPorting("/no/such/path/", "{}"));
  // Overlapping posts from several threads all arrive.
  std::vector<std::thread> threads;
  std::atomic<int> taken{0};
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i)
        taken += PostToPorting("/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/deadlock/",
                               ("[{\"t\": \"" + std::to_string(t) + "-" + std::to_string(i) + "\"}]").c_str());
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(taken.load(), 30);
  EXPECT_EQ(server.payloads("deadlock").size(), 30u);
  EXPECT_EQ(server.payloads("group_info").size(), 1u);
  EXPECT_EQ(server.records().front().at("channel"), "web");
}

TEST_F(Channels, WebModeRefusesAServerForAnotherHost) {
  AgentRoot wrong_host_root(false);
  ASSERT_EQ(std::system(("bash " + std::string(MAKE_DEV_CERTS) + " " + wrong_host_root.path().string() +
                         " --server-san DNS:elsewhere.invalid").c_str()),
            0);
  PortingServer server(wrong_host_root.server_dir());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(SetInfo("127.0.0.1", server.port(), (wrong_host_root.path() / "tavorin/").c_str()));
  EXPECT_FALSE(PostToPorting("/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/group_info/", "{}"));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(server.records().empty());
}

// ---- whole agents against the reference server ----

std::vector<std::string> agent_args(const AgentRoot& root, int port, const std::string& mode,
                                    std::vector<std::string> workload) {
  std::vector<std::string> argv{root.agent().string(), "-a", "127.0.0.1", "-p", std::to_string(port), "-n", "job1",
                                "-m", mode};
  argv.insert(argv.end(), workload.begin(), workload.end());
  return argv;
}

TEST_F(Channels, AgentWithoutGlobalRankReportsIt) {
  PortingServer server(root->server_dir());
  for (std::string mode : {"cli", "web"}) {
    Process agent(agent_args(*root, server.port(), mode, {test_app()}), with_timings({}, "linger=0.2"));
    ASSERT_TRUE(agent.wait(10000ms)) << mode;
  }
  auto status = server.payloads("rank_info");
  ASSERT_EQ(status.size(), 2u);
  for (auto& s : status)
    EXPECT_NE(s.find(R"("port": null, "rank": null, "pid": )"), std::string::npos) << s;
  EXPECT_NE(status[0].find(R"("status": 2, "msg": "failed to get global rank")"), std::string::npos);
  EXPECT_EQ(server.payloads("group_info").size(), 1u) << "the web-mode probe";
}

TEST_F(Channels, LocalMasterReportsItsLaunchAndForwardedStatusInBothModes) {
  PortingServer server(root->server_dir());
  int local_rank = 10;  // a port range of its own
  for (std::string mode : {"cli", "web"}) {
    Process master(agent_args(*root, server.port(), mode, {test_app(), "30"}),
                   with_timings(ompi_ranks(20, 0, 2, 2), "launch_test=1,linger=30"));
    Process other(agent_args(*root, server.port(), mode, {test_app(), "30"}),
                  with_timings(ompi_ranks(20 + local_rank, local_rank, 2, 2), "launch_test=1,linger=30"));
    ASSERT_TRUE(eventually([&] {
      int n = 0;
      for (auto& s : server.payloads("rank_info"))
        n += s.find(R"("status": 1)") != std::string::npos;
      return n == (mode == "cli" ? 2 : 4);
    }, 15000ms)) << master.err() << other.err();
    EXPECT_TRUE(master.running());
  }
  bool saw_forwarded = false;
  for (auto& s : server.payloads("rank_info"))
    saw_forwarded = saw_forwarded || s.find(R"("rank": 30)") != std::string::npos;
  EXPECT_TRUE(saw_forwarded);
}

TEST_F(Channels, ProbeTimingAndFailure) {
  // Times are measured from the agent's start; the case taken at the first attempt gives the
  // start-up cost, and the others add their pauses of 0.5 s to it.
  struct Case {
    std::string refuse;  // posts the server refuses first; "down" for no server
    bool reaches;
    std::chrono::milliseconds pauses;
  };
  const std::vector<Case> cases = {{"0", true, 0ms}, {"2", true, 1000ms}, {"down", false, 1500ms}};
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const auto kSlack = 900ms;  // each refused attempt is a whole TLS handshake, slow when instrumented
#else
  const auto kSlack = 450ms;
#endif
  std::chrono::steady_clock::duration baseline{};
  for (auto& c : cases) {
    std::optional<PortingServer> server;
    int port = 1;
    if (c.refuse != "down") {
      server.emplace(root->server_dir(), std::vector<std::string>{"--refuse-first", c.refuse});
      port = server->port();
    }
    AgentRoot own(false);
    fs::copy(root->path() / "tavorin", own.path() / "tavorin", fs::copy_options::recursive);
    auto start = std::chrono::steady_clock::now();
    Process agent(agent_args(own, port, "web", {test_app(), "30"}),
                  with_timings(ompi_ranks(40, 0), "launch_test=1,linger=0.1"));
    if (c.reaches) {
      ASSERT_TRUE(eventually([&] { return fs::exists(own.rank_dir(40) / "agent.log"); }, 5000ms)) << agent.err();
    } else {
      ASSERT_TRUE(agent.wait(10000ms));
      EXPECT_NE(agent.err().find(std::string(74, '-') + "\nFailed to access the porting server.\n"), std::string::npos)
          << agent.err();
      EXPECT_EQ(agent.err().find(std::string(75, '-')), std::string::npos) << "exactly 74";
      EXPECT_FALSE(fs::exists(own.rank_dir(40))) << "no log file before the probe succeeds";
    }
    auto took = std::chrono::steady_clock::now() - start;
    if (c.refuse == "0") baseline = took;
    EXPECT_GE(took, c.pauses) << c.refuse;
    EXPECT_LT(took, baseline + c.pauses + kSlack) << c.refuse << ": no pause more than needed";
  }
}

TEST_F(Channels, BrokenPasswordWorkspaceEndsTheAgentAtStartUp) {
  for (std::string damage : {"missing", "tampered"}) {
    AgentRoot own(false);
    fs::copy(root->path() / "tavorin", own.path() / "tavorin", fs::copy_options::recursive);
    fs::path sealed = own.path() / "tavorin/client_passwd/sealed";
    if (damage == "missing") {
      fs::remove(sealed);
    } else {
      std::string s = read_file(sealed);
      s[20] ^= 0x40;
      write_file(sealed, s);
    }
    Process agent(agent_args(own, 1, "cli", {test_app()}), with_timings(ompi_ranks(0, 0), "linger=30"));
    auto status = agent.wait(10000ms);
    ASSERT_TRUE(status) << damage;
    EXPECT_NE(*status, 0);
    EXPECT_NE(agent.err().find("Failed to load the client key"), std::string::npos) << agent.err();
  }
}

TEST_F(Channels, RankThatIsNotLocalMasterNeedsNoCertificates) {
  PortingServer server(root->server_dir());
  Process master(agent_args(*root, server.port(), "cli", {test_app(), "30"}),
                 with_timings(ompi_ranks(50, 0, 2, 2), "launch_test=1,linger=30"));
  ASSERT_TRUE(eventually([&] { return fs::exists(root->rank_dir(50) / "server.sock"); }, 10000ms)) << master.err();
  // The local master has built its TLS context; the certificates now vanish for the other rank.
  fs::rename(root->path() / "tavorin", root->path() / "tavorin.away");
  Process other(agent_args(*root, server.port(), "cli", {test_app(), "30"}),
                with_timings(ompi_ranks(61, 11, 2, 2), "launch_test=1,linger=30"));
  bool forwarded = eventually([&] {
    for (auto& s : server.payloads("rank_info"))
      if (s.find(R"("rank": 61)") != std::string::npos && s.find(R"("status": 1)") != std::string::npos) return true;
    return false;
  }, 15000ms);
  fs::rename(root->path() / "tavorin.away", root->path() / "tavorin");
  EXPECT_TRUE(forwarded) << other.err();
}

}  // namespace
