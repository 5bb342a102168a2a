/*
 * Checks both posting channels against the reference PortingServer: RpcClient in command-line
 * mode, and in web mode SetInfo/PostToPorting and RestfulClient. Around them it tests the password
 * calls GetChar and decrypt_key_password, then whole agent processes. The suite shares one
 * AgentRoot whose "tavorin" directory holds the certificates and the sealed password; tests that
 * damage or replace certificates copy it into an AgentRoot of their own. Assertions read the
 * server's records (channel, destination, payload), its verdict payloads, its output, and the
 * agent's stderr or log. The rank variables are process-wide, so each test unsets the ones it set
 * once its client has read them.
 */
#include "HTTPSClient.h"
#include "fatal_error.h"
#include "marlix_crypto/marlix_crypto.h"
#include "restful_client.h"
#include "port_use.h"
#include "rpc_client.h"
#include "test_support.h"
#include "tls_identity/key_password.h"
#include "trace_codec.h"
#include "trace_record.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <fstream>
#include <thread>

using namespace testing_support;

namespace {

// Certificates of a temp root, shared by the tests of this file.
class Channels : public ::testing::Test {
 protected:
  // Made once before the first test and deleted after the last; the tests that change its
  // certificates either work on a copy or put them back.
  static void SetUpTestSuite() { root = new AgentRoot(true); }
  static void TearDownTestSuite() {
    delete root;
    root = nullptr;
  }
  static AgentRoot* root;
  static std::string cert_dir() { return (root->path() / "tavorin").string(); }
};
AgentRoot* Channels::root = nullptr;

// The buffer starts as all 'x', so the zero found at index 15 was written by GetChar. The 15-byte
// password fits a 16-byte buffer with its terminator but not a 15-byte one. The workspace path
// works with or without a trailing slash.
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
  // Flipping the lowest bit of one middle byte of the sealed file must make GetChar fail.
  sealed[sealed.size() / 2] ^= 1;
  write_file(ws + "/sealed", sealed);
  EXPECT_NE(GetChar(ws.c_str(), buf.data(), 64), 0);
}

// The whole 64-byte buffer comes back, holding a 48-character password. A library path that
// doesn't exist throws. After wipe every byte reads as the character '0'.
TEST_F(Channels, KeyPasswordBufferIsWholeAndWiped) {
  auto password = decrypt_key_password(cert_dir() + "/client_passwd", (root->path() / "libmarlix_crypto.so").string());
  ASSERT_EQ(password.size(), 64u);
  EXPECT_EQ(std::string(password.data()).size(), 48u);  // 24 random bytes in hex
  EXPECT_THROW(decrypt_key_password(cert_dir() + "/client_passwd", "/nonexistent/libmarlix_crypto.so"),
               std::runtime_error);
  wipe(password);
  EXPECT_EQ(std::string(password.begin(), password.end()), std::string(64, '0'));
}

// With OMPI_COMM_WORLD_RANK unset, the rank comes from MPI_RANKID. The two calls produce exactly
// two records, in call order; the rank_info payload must match byte for byte, including this test
// process's pid.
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

// The password is what GetChar left before its terminating zero, in both modes. Key encryptions
// whose key derivation takes the password's bytes as they are load as well as those built on
// HMAC (PBKDF2, scrypt), which pads a short password with zeros anyway.
TEST_F(Channels, KeysUnderLengthSensitiveEncryptionsLoadInBothModes) {
  // Each scheme re-encrypts the client key with openssl. IN, OUT and PW are placeholders filled in
  // below.
  const std::vector<std::pair<std::string, std::string>> schemes = {
      {"traditional PEM", "openssl pkey -in IN -passin file:PW -traditional -aes256 -passout file:PW -out OUT"},
      {"PKCS#8 with PKCS#12 PBE", "openssl pkcs8 -topk8 -v1 PBE-SHA1-3DES -in IN -passin file:PW -passout file:PW -out OUT"},
  };
  for (auto& [name, command] : schemes) {
    AgentRoot own(true);
    const fs::path certs = own.path() / "tavorin";
    std::vector<char> password(64, 0);
    ASSERT_EQ(GetChar((certs / "client_passwd/").c_str(), password.data(), 64), 0);
    TempDir work;
    // openssl takes the first line for the input and the next for the output.
    write_file(work.path() / "pw", std::string(password.data()) + "\n" + password.data() + "\n");
    std::string cmd = command;
    // Each call to put replaces only the first occurrence, so PW, which appears twice, is put
    // twice.
    auto put = [&](const std::string& what, const std::string& with) { cmd.replace(cmd.find(what), what.size(), with); };
    put("IN", (certs / "client.key").string());
    put("OUT", (work.path() / "client.key").string());
    put("PW", (work.path() / "pw").string());
    put("PW", (work.path() / "pw").string());
    ASSERT_EQ(std::system((cmd + " 2>/dev/null").c_str()), 0) << cmd;
    // The re-encrypted key overwrites this root's own client.key, so both channels below must load
    // the key under that scheme.
    fs::copy_file(work.path() / "client.key", certs / "client.key", fs::copy_options::overwrite_existing);

    PortingServer server(own.server_dir());
    unsetenv("OMPI_COMM_WORLD_RANK");
    setenv("MPI_RANKID", "0", 1);
    // Caught here so that a constructor that throws reports the scheme by name and the loop still
    // tries web mode.
    try {
      RpcClient rpc("127.0.0.1", std::to_string(server.port()), "", "t", certs.string());
      EXPECT_TRUE(rpc.update_group_info()) << name;
    } catch (const std::exception& e) {
      ADD_FAILURE() << name << " in cli mode: " << e.what();
    }
    unsetenv("MPI_RANKID");
    EXPECT_TRUE(SetInfo("127.0.0.1", server.port(), (certs.string() + "/").c_str())) << name << " in web mode";
  }
}

// Two servers the client must refuse: one whose certificate comes from another CA, and one signed
// by the same CA but issued for another host. In both cases the post isn't taken and the server
// records nothing.
TEST_F(Channels, ServerThatCannotBeTrustedFailsEveryCall) {
  TempDir other_ca, other_host;
  ASSERT_EQ(std::system(("bash " + std::string(MAKE_DEV_CERTS) + " " + other_ca.path().string()).c_str()), 0);
  // Same CA as the agent's, but a certificate for another host.
  AgentRoot wrong_host_root(false);
  ASSERT_EQ(std::system(("bash " + std::string(MAKE_DEV_CERTS) + " " + wrong_host_root.path().string() +
                         " --server-san DNS:elsewhere.invalid").c_str()),
            0);
  {
    PortingServer server(other_ca.path() / "porting-server");
    RpcClient rpc("127.0.0.1", std::to_string(server.port()), "", "t", cert_dir());
    EXPECT_NE(rpc.post_to_porting("group_info", Json::object()).result, PostResult::taken);
    EXPECT_TRUE(server.records().empty());
  }
  {
    PortingServer server(wrong_host_root.server_dir());
    RpcClient rpc_same_ca("127.0.0.1", std::to_string(server.port()), "", "t",
                          (wrong_host_root.path() / "tavorin").string());
    PostOutcome outcome = rpc_same_ca.post_to_porting("group_info", Json::object());
    EXPECT_NE(outcome.result, PostResult::taken) << "a certificate for another host was accepted";
    // The reason the client gives must name the address it was trying to reach.
    EXPECT_NE(outcome.why.find("127.0.0.1"), std::string::npos) << outcome.why;
    EXPECT_TRUE(server.records().empty());
  }
}

// A command-line-mode channel that can't build its identity must end the agent: the one error
// that escapes a stage, with what failed.
TEST_F(Channels, CommandLineModeSetUpFailureIsFatal) {
  // A private copy whose sealed password has bit 0x40 of byte 20 flipped. The shared root stays
  // intact.
  AgentRoot tampered(false);
  fs::copy(root->path() / "tavorin", tampered.path() / "tavorin", fs::copy_options::recursive);
  std::string sealed = read_file(tampered.path() / "tavorin/client_passwd/sealed");
  sealed[20] ^= 0x40;
  write_file(tampered.path() / "tavorin/client_passwd/sealed", sealed);
  // Each case pairs a certificate directory with a text the error must contain: a directory that
  // doesn't exist must name the crypto library, and the tampered copy must report the client key.
  // Both must throw a FatalError from the constructor, before port "1" is ever tried.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/nonexistent/tavorin", "libmarlix_crypto.so"},
      {(tampered.path() / "tavorin").string(), "Failed to load the client key"},
  };
  for (auto& [certs, said] : cases) {
    try {
      RpcClient rpc("127.0.0.1", "1", "", "t", certs);
      ADD_FAILURE() << certs << ": no error";
    } catch (const FatalError& e) {
      EXPECT_NE(std::string(e.what()).find(said), std::string::npos) << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << certs << ": not a FatalError: " << e.what();
    }
  }
}

// Nothing answers on loopback port 1. A direct post reports not_taken, and the hook returns false
// after writing its "Failed to post to group_info: " line to stderr.
TEST_F(Channels, ServerDownIsAFailureOfTheHookAndAFalseResultOfAPost) {
  RpcClient rpc("127.0.0.1", "1", "", "t", cert_dir());
  EXPECT_EQ(rpc.post_to_porting("group_info", Json::object()).result, PostResult::not_taken);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(rpc.update_group_info());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to post to group_info: "), std::string::npos);
}

// A known path is taken and an unknown one is refused. Then 6 threads each post 5 times; each true
// result adds 1, so 30 means every post was taken, and the server's count of 30 means none was
// lost or doubled.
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

// The web-mode client of a local master sets the posting library up itself: ready, it posts;
// with no certificates, it says it isn't.
TEST_F(Channels, WebModeClientSetsItselfUp) {
  // As local master (MPI_RANKID 0), the RestfulClient calls SetInfo itself and its one status
  // arrives over the web channel.
  PortingServer server(root->server_dir());
  unsetenv("OMPI_COMM_WORLD_RANK");
  setenv("MPI_RANKID", "0", 1);
  RestfulClient web("127.0.0.1", std::to_string(server.port()), "", "t", cert_dir());
  ASSERT_TRUE(web.ready());
  EXPECT_TRUE(web.update_rank_info(10000, ""));
  unsetenv("MPI_RANKID");
  auto records = server.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("channel"), "web");
  EXPECT_EQ(records[0].at("destination"), "rank_info");

  TempDir empty;
  testing::internal::CaptureStderr();
  // An empty directory has no certificates: the client reports not ready and the library explains
  // why on stderr.
  RestfulClient without("127.0.0.1", std::to_string(server.port()), "", "t", empty.path().string());
  EXPECT_FALSE(without.ready());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("HTTPSClient: "), std::string::npos);
}

// SetInfo only configures the library, so it succeeds; the post is then refused because the
// server's certificate names another host. Stderr is captured only to keep the output quiet, and
// the server records nothing.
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

// One server and two tasks: node A of task "t" posts through RpcClient, node B of the same task
// through the web library, and task "other" has clients of its own. Each report names peer rank^1,
// so the ranks pair up as 0↔1 and 2↔3.
TEST_F(Channels, ReferenceServerGivesOneVerdictAcrossNodesAndChannels) {
  PortingServer server(root->server_dir(), {}, false);
  RpcClient node_a("127.0.0.1", std::to_string(server.port()), "", "t", cert_dir());
  RpcClient other_job("127.0.0.1", std::to_string(server.port()), "", "other", cert_dir());
  ASSERT_TRUE(SetInfo("127.0.0.1", server.port(), (cert_dir() + "/").c_str()));
  const std::string web = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/";
  auto activity = [](int rank, int pid, int world) {
    return parse_trace("operation:activity;rank:" + std::to_string(rank) + ";pid:" + std::to_string(pid) +
                              ";world:" + std::to_string(world) + ";period:1.0;calls:0;inmpi:1;dropped:0;detail:");
  };
  auto report = [](int rank, int pid) {
    return parse_trace("id:" + std::to_string(rank) + ".0.1;call:MPI_Recv;rank:" + std::to_string(rank) +
                              ";thread:" + std::to_string(pid) + ";pid:" + std::to_string(pid) +
                              ";waited:10.5;interval:10.0;comm:world;comm_size:4;members:0-3;peer:" +
                              std::to_string(rank ^ 1) + ";tag:42;wildcard:0;frame0:" +
                              trace_codec::encode("exchange (/src/app.c:12)") + ";frame1:main");
  };
  auto resolved = [](int rank, int pid) {
    return parse_trace("resolved:1;id:" + std::to_string(rank) + ".0.1;rank:" + std::to_string(rank) +
                              ";thread:" + std::to_string(pid) + ";call:MPI_Recv;waited:12.0");
  };
  // Posts a payload on the web channel as JSON text, under the agent's path prefix with the
  // destination appended.
  auto post_web = [&](const std::string& destination, const Json& payload) {
    return PostToPorting((web + destination + "/").c_str(), to_json_text(payload).c_str());
  };
  // Collects only the verdict records, and checks that the server itself is their channel.
  auto verdicts = [&] {
    std::vector<Json> out;
    for (auto& r : server.records())
      if (r.at("destination") == "verdict") {
        EXPECT_EQ(r.at("channel"), "server");
        out.push_back(Json::parse(r.at("payload")));
      }
    return out;
  };

  // Node A (ranks 0, 1) reports in command-line mode, node B (ranks 2, 3) in web mode; another
  // job on the same server has a rank 0 of its own, which waits for something else.
  EXPECT_TRUE(node_a.update_group_info(Json::array({activity(0, 100, 4), activity(1, 101, 4)})));
  EXPECT_TRUE(post_web("group_info", {{"task_name", "t"}, {"group_info_list", {activity(2, 102, 4), activity(3, 103, 4)}}}));
  EXPECT_TRUE(other_job.update_group_info(Json::array({activity(0, 200, 2)})));
  EXPECT_TRUE(other_job.update_deadlock_info(Json::array({report(0, 200)})));
  // Newest first, as the local master sends them.
  EXPECT_TRUE(node_a.update_deadlock_info(Json::array({report(1, 101), report(0, 100)})));
  EXPECT_TRUE(post_web("deadlock", Json::array({report(3, 103), report(2, 102)})));
  // A payload too deep to be the agent's is recorded, and doesn't stop the diagnosis.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_TRUE(PostToPorting((web + "deadlock/").c_str(), deep.c_str()));
  EXPECT_TRUE(node_a.update_deadlock_info(Json::array({resolved(0, 100), resolved(1, 101)})));
  EXPECT_TRUE(post_web("deadlock", Json::array({resolved(2, 102), resolved(3, 103)})));

  // Four verdicts in order: node A's pair alone, then all four ranks, then two after the
  // resolutions.
  auto seen = verdicts();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0]["verdict"], "cycle");
  EXPECT_EQ(seen[0]["ranks"], "0-1");
  EXPECT_EQ(seen[0]["task"], "t");
  EXPECT_EQ(seen[1]["ranks"], "0-3");
  // Both cycles appear in one verdict, joined by " | ".
  EXPECT_EQ(seen[1]["cycle"], "0 -[MPI_Recv tag 42]-> 1 -[MPI_Recv tag 42]-> 0 | 2 -[MPI_Recv tag 42]-> 3 -[MPI_Recv tag 42]-> 2");
  EXPECT_EQ(seen[1]["scope"], "job");
  // The resolutions withdraw it: while only node A's calls have returned, 2 and 3 still wait
  // for each other.
  EXPECT_EQ(seen[2]["ranks"], "2-3");
  EXPECT_FALSE(seen[2].contains("resolved"));
  EXPECT_EQ(seen[3]["resolved"], "1");
  std::string out = server.out();
  EXPECT_NE(out.find("[server] verdict for task \"t\": cycle, ranks 0-3\n    cycle: 0 -[MPI_Recv tag 42]-> 1"),
            std::string::npos) << out;
  // The frame posted in encoded form must appear decoded in the server's printed report.
  EXPECT_NE(out.find("rank 1 MPI_Recv peer 0 tag 42 comm world, waited 10.5 s, in exchange (/src/app.c:12)"),
            std::string::npos) << "shown decoded: " << out;
  // The other task's reports must never be printed as a cycle of task "other".
  EXPECT_EQ(out.find("task \"other\": cycle"), std::string::npos) << out;
}

// Job i uses pids 1000+10i, so each job's processes are new. Rank 1 always waits in MPI_Recv; rank
// 0 alternates between MPI_Recv (a cycle) and MPI_Allgather (a collective mismatch).
TEST_F(Channels, ReferenceServerDiagnosesEachJobOfATaskAfresh) {
  // One job after another under one task name, as a user reruns a program: each job's processes
  // are new, the earlier job was killed with its calls still blocked, and no resolution comes.
  PortingServer server(root->server_dir());
  RpcClient rpc("127.0.0.1", std::to_string(server.port()), "", "t", cert_dir());
  auto trace = [](const std::string& text) { return parse_trace(text); };
  auto activity = [&](int rank, int pid) {
    return trace("operation:activity;rank:" + std::to_string(rank) + ";pid:" + std::to_string(pid) +
                 ";world:2;period:1.0;calls:1;inmpi:1;dropped:0;detail:");
  };
  auto blocked = [&](int rank, int pid, const std::string& call) {
    return trace("id:" + std::to_string(rank) + ".0.1;call:" + call + ";rank:" + std::to_string(rank) +
                 ";thread:" + std::to_string(pid) + ";pid:" + std::to_string(pid) +
                 ";waited:10.5;interval:10.0;comm:world;comm_size:2;members:0-1;peer:" + std::to_string(rank ^ 1) +
                 ";tag:42;wildcard:0");
  };
  struct Case {
    std::string rank0_call, verdict;
  };
  const std::vector<Case> jobs{{"MPI_Recv", "cycle"},
                               {"MPI_Allgather", "collective-mismatch"},
                               {"MPI_Recv", "cycle"},
                               {"MPI_Allgather", "collective-mismatch"}};
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    int pid = 1000 + 10 * static_cast<int>(i);
    ASSERT_TRUE(rpc.update_group_info(Json::array({activity(0, pid), activity(1, pid + 1)})));
    ASSERT_TRUE(rpc.update_deadlock_info(Json::array({blocked(1, pid + 1, "MPI_Recv"), blocked(0, pid, jobs[i].rank0_call)})));
    auto verdicts = [&] {
      std::vector<Json> out;
      for (auto& p : server.payloads("verdict")) out.push_back(Json::parse(p));
      return out;
    };
    // Polls for up to 5 s until job i's verdict exists. The next check asks for exactly i+1
    // verdicts, so each job adds one verdict and tags it with its 1-based job number.
    ASSERT_TRUE(eventually([&] { return verdicts().size() > i; }, 5000ms)) << "no verdict for job " << i + 1;
    auto v = verdicts();
    ASSERT_EQ(v.size(), i + 1) << v.back().dump();
    EXPECT_EQ(v[i]["verdict"], jobs[i].verdict) << "job " << i + 1 << ": " << v[i].dump();
    EXPECT_EQ(v[i]["ranks"], "0-1");
    EXPECT_EQ(v[i]["job"], std::to_string(i + 1)) << v[i].dump();
    EXPECT_EQ(v[i]["task"], "t");
  }
}

TEST_F(Channels, ReferenceServerKeepsAKilledJobsCallsOutOfTheNextOnesVerdict) {
  // Two real jobs of four ranks, one after the other under one task name, as the server took
  // them: mpi_deadlock (pairs wait for each other), killed with its calls still blocked, then
  // mpi_hangs collectives, whose local master said collective-mismatch. Replayed in order.
  PortingServer server(root->server_dir());
  RpcClient rpc("127.0.0.1", std::to_string(server.port()), "", "same", cert_dir());
  // Each line of the recording is one record. Its payload is JSON stored as text, so it is parsed
  // a second time.
  std::ifstream in(std::string(TEST_DATA_DIR) + "/two_jobs_record.jsonl");
  ASSERT_TRUE(in);
  std::string line;
  while (std::getline(in, line)) {
    Json r = Json::parse(line);
    Json payload = Json::parse(r["payload"].get<std::string>());
    std::string destination = r["destination"];
    if (destination == "rank_info") {
      ASSERT_TRUE(rpc.batch_update_rank_info(payload));
    } else if (destination == "deadlock") {
      ASSERT_TRUE(rpc.update_deadlock_info(payload));
    } else if (destination == "group_info" && payload["group_info_list"].is_array()) {
      ASSERT_TRUE(rpc.update_group_info(payload["group_info_list"]));
    }
  }
  std::vector<Json> second;
  auto verdicts = [&] {
    second.clear();
    for (auto& p : server.payloads("verdict"))
      if (Json v = Json::parse(p); v["job"] == "2") second.push_back(v);
    // Ready once the latest verdict of job 2 says collective-mismatch. Every job-2 verdict
    // gathered up to then is then checked to be free of a cycle.
    return !second.empty() && second.back()["verdict"] == "collective-mismatch";
  };
  EXPECT_TRUE(eventually(verdicts, 5000ms));
  for (auto& v : second) EXPECT_NE(v["verdict"], "cycle") << "the first job's calls in the second's graph: " << v.dump();
  // Job 1 must still have received its own cycle verdict over ranks 0-3.
  bool first = false;
  for (auto& p : server.payloads("verdict"))
    if (Json v = Json::parse(p); v["job"] == "1" && v["verdict"] == "cycle" && v["ranks"] == "0-3")
      first = true;
  std::string all;
  for (auto& p : server.payloads("verdict")) all += p + "\n";
  EXPECT_TRUE(first) << all;
}

TEST_F(Channels, ReferenceServerPlacesWhatItCannotPlaceInItsOnlyTask) {
  // Only the rank status names the task; the reports come without any activity trace, so
  // nothing is known of how the ranks stand: "unknown", once the hang has stood for the interval.
  PortingServer server(root->server_dir());
  unsetenv("OMPI_COMM_WORLD_RANK");
  setenv("MPI_RANKID", "0", 1);
  RpcClient rpc("127.0.0.1", std::to_string(server.port()), "", "t", cert_dir());
  EXPECT_TRUE(rpc.update_rank_info(10000, ""));
  unsetenv("MPI_RANKID");
  EXPECT_TRUE(rpc.update_deadlock_info(Json::array(
      {parse_trace("id:0.0.1;call:MPI_Recv;rank:0;thread:9;pid:9;waited:0.6;interval:0.5;peer:1;tag:1")})));
  ASSERT_TRUE(eventually([&] { return !server.payloads("verdict").empty(); }, 5000ms));
  Json v = Json::parse(server.payloads("verdict").front());
  EXPECT_EQ(v["verdict"], "unknown");
  EXPECT_EQ(v["task"], "t");
  EXPECT_EQ(v["no_activity"], "0");
}

// ---- whole agents against the reference server ----

std::vector<std::string> agent_args(const AgentRoot& root, int port, const std::string& mode,
                                    std::vector<std::string> workload) {
  // The agent's command line: server address (-a), port (-p), task name (-n) and mode (-m),
  // followed by the workload and its arguments.
  std::vector<std::string> argv{root.agent().string(), "-a", "127.0.0.1", "-p", std::to_string(port), "-n", "job1",
                                "-m", mode};
  argv.insert(argv.end(), workload.begin(), workload.end());
  return argv;
}

// No rank variables are set. In each mode the agent posts one status whose port and rank are null;
// status 2 comes with "failed to get global rank". Only web mode adds the single group_info probe.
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

// The second agent's global rank is 20 + 10 = 30, which is how its forwarded status is recognised.
// The server keeps records across both modes, so the count of status-1 entries reaches 2 after cli
// and 4 after web.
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
    // linger=30 keeps the master running after it has reported.
    EXPECT_TRUE(master.running());
  }
  bool saw_forwarded = false;
  for (auto& s : server.payloads("rank_info"))
    saw_forwarded = saw_forwarded || s.find(R"("rank": 30)") != std::string::npos;
  EXPECT_TRUE(saw_forwarded);
}

// Every post has a connection of its own; the first makes a full handshake and the others
// resume its session. A server that turns every offered session down still takes every post.
TEST_F(Channels, PostsOfOneAgentResumeOneTlsSessionInBothModes) {
  struct Case {
    std::string mode;
    bool resume;
  };
  // Each mode is tried once with session resumption and once with a server started with
  // --no-resume.
  const std::vector<Case> cases = {{"cli", true}, {"web", true}, {"cli", false}, {"web", false}};
  int rank = 70;  // global ranks of their own: the root is shared by the suite
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode + (c.resume ? "" : ", --no-resume"));
    PortingServer server(root->server_dir(), c.resume ? std::vector<std::string>{} : std::vector<std::string>{"--no-resume"});
    // The master's own status and the other rank's forwarded one (and the workloads' first
    // traces): two posts at least, three in web mode with the probe.
    const int master = rank, other = rank + 1;
    // The root is shared by the whole suite, so each case moves two global ranks on.
    rank += 2;
    Process first(agent_args(*root, server.port(), c.mode, {test_app(), "30"}),
                  with_timings(ompi_ranks(master, 0, 2, 2), "launch_test=1,linger=30"));
    Process second(agent_args(*root, server.port(), c.mode, {test_app(), "30"}),
                   with_timings(ompi_ranks(other, 1, 2, 2), "launch_test=1,linger=30"));
    ASSERT_TRUE(eventually([&] {
      int n = 0;
      for (auto& s : server.payloads("rank_info")) n += s.find(R"("status": 1)") != std::string::npos;
      return n == 2;
    }, 15000ms)) << first.err() << second.err();
    // Stopping the server makes it print its handshake counts. One handshake per post is expected;
    // all but the first are resumed when resumption is allowed, and none are resumed otherwise.
    std::string said = server.stop();
    const std::size_t posts = server.records().size();
    EXPECT_GE(posts, c.mode == "cli" ? 2u : 3u);
    long handshakes = -1, resumed = -1;
    auto at = said.find("porting-server: ");
    ASSERT_NE(at, std::string::npos) << said;
    ASSERT_EQ(std::sscanf(said.c_str() + at, "porting-server: %ld handshakes, %ld of them resumed", &handshakes, &resumed),
              2)
        << said;
    EXPECT_EQ(handshakes, static_cast<long>(posts)) << "one connection per post";
    EXPECT_EQ(resumed, c.resume ? handshakes - 1 : 0) << "full handshakes: " << handshakes - resumed;
  }
}

TEST_F(Channels, ProbeTimingAndFailure) {
  // Times are measured from the agent's start; the case taken at the first attempt gives the
  // start-up cost, and the others add their pauses of 0.5 s to it.
  struct Case {
    std::string refuse;  // posts the server refuses first; "down" for no server
    bool reaches;
    std::chrono::milliseconds pauses;
  };
  // The server refuses the first N posts, and "down" uses port 1 with no server. Each case gives
  // the least time its pauses must add.
  const std::vector<Case> cases = {{"0", true, 0ms}, {"2", true, 1000ms}, {"down", false, 1500ms}};
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const auto kSlack = 900ms;  // each refused attempt is a whole TLS handshake, slow when instrumented
#else
  const auto kSlack = 450ms;
#endif
  std::chrono::steady_clock::duration baseline{};
  // The cases run in order, so the "0" case sets the baseline before the later cases compare
  // against it.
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
    // A reached server shows as the agent's log file appearing; with no server, the agent must end
    // by itself.
    if (c.reaches) {
      ASSERT_TRUE(eventually([&] { return fs::exists(own.rank_dir(40) / "agent.log"); }, 5000ms)) << agent.err();
    } else {
      ASSERT_TRUE(agent.wait(10000ms));
      // The failure banner has exactly 74 dashes: the text must contain 74 of them and nowhere 75.
      EXPECT_NE(agent.err().find(std::string(74, '-') + "\nFailed to access the porting server.\n"), std::string::npos)
          << agent.err();
      EXPECT_EQ(agent.err().find(std::string(75, '-')), std::string::npos) << "exactly 74";
      // No rank directory may exist, since the log is only created once the probe has succeeded.
      EXPECT_FALSE(fs::exists(own.rank_dir(40))) << "no log file before the probe succeeds";
    }
    auto took = std::chrono::steady_clock::now() - start;
    if (c.refuse == "0") baseline = took;
    EXPECT_GE(took, c.pauses) << c.refuse;
    // An upper bound as well as a lower one, so that no case waits longer than its pauses need.
    EXPECT_LT(took, baseline + c.pauses + kSlack) << c.refuse << ": no pause more than needed";
  }
}

// A server that completes TCP and never speaks TLS costs each probe attempt a few seconds,
// not the transfer timeout, while the node's other ranks wait for the socket.
TEST_F(Channels, ProbeOfAServerThatNeverSpeaksTlsGivesUpInBoundedTime) {
  // A loopback socket that listens but never accepts: the TCP connection completes and no TLS
  // reply ever comes.
  auto mute = bind_loopback();
  ASSERT_TRUE(mute);
  ASSERT_EQ(::listen(mute->fd.get(), 8), 0);  // the kernel takes the connections; nobody reads them
  AgentRoot own(false);
  fs::copy(root->path() / "tavorin", own.path() / "tavorin", fs::copy_options::recursive);
  auto start = std::chrono::steady_clock::now();
  Process agent(agent_args(own, mute->port, "web", {test_app(), "30"}),
                with_timings(ompi_ranks(41, 0), "launch_test=1,linger=0.1"));
  // Three attempts of at most 3 s each, and their pauses.
  auto status = agent.wait(14000ms);
  ASSERT_TRUE(status) << "still probing after 14 s";
  EXPECT_NE(agent.err().find("Failed to access the porting server."), std::string::npos) << agent.err();
  // At least 3 s must pass, so the agent did wait for the handshake before giving up.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3000ms) << "each attempt waited for the handshake";
}

// The sealed password file is either removed or has one bit flipped. In both cases the agent must
// end by itself with a nonzero status and name the client key.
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
  // The socket file in the master's rank directory shows the master is up and has its TLS context.
  ASSERT_TRUE(eventually([&] { return fs::exists(root->rank_dir(50) / "server.sock"); }, 10000ms)) << master.err();
  // The local master has built its TLS context; the certificates now vanish for the other rank.
  fs::rename(root->path() / "tavorin", root->path() / "tavorin.away");
  Process other(agent_args(*root, server.port(), "cli", {test_app(), "30"}),
                with_timings(ompi_ranks(61, 11, 2, 2), "launch_test=1,linger=30"));
  // Rank 61 has no certificates and must still get its status 1 through the local master.
  bool forwarded = eventually([&] {
    for (auto& s : server.payloads("rank_info"))
      if (s.find(R"("rank": 61)") != std::string::npos && s.find(R"("status": 1)") != std::string::npos) return true;
    return false;
  }, 15000ms);
  // Put back before the expectation is checked, so that a failure doesn't leave the shared root
  // without certificates.
  fs::rename(root->path() / "tavorin.away", root->path() / "tavorin");
  EXPECT_TRUE(forwarded) << other.err();
}

// A server that speaks only TLS 1.1 is refused by both channels, even where the system's own
// OpenSSL settings would allow it (here: a configuration that lowers the floor to TLS 1.0).
TEST_F(Channels, ServerThatSpeaksOnlyTls11IsRefused) {
  // This configuration lowers the protocol floor to TLS 1.0 and the security level to 0. It is
  // given to the TLS 1.1 server and to each agent, so the refusal can't come from the system's own
  // settings.
  TempDir dir;
  write_file(dir.path() / "openssl.cnf",
             "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = tls\n"
             "[tls]\nMinProtocol = TLSv1\nCipherString = DEFAULT@SECLEVEL=0\n");
  const std::string port = std::to_string(unused_port());
  auto certs = root->server_dir();
  Process tls11({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + port, "-tls1_1", "-cipher",
                 "DEFAULT@SECLEVEL=0", "-cert", (certs / "server.pem").string(), "-key",
                 (certs / "server.key").string(), "-www", "-quiet"},
                {{"OPENSSL_CONF", (dir.path() / "openssl.cnf").string()}});
  // The agents start only once the server's port is taken.
  ASSERT_TRUE(eventually([&] { return check_port_is_used(std::stoi(port), "127.0.0.1"); }, 5000ms));
  for (std::string mode : {"cli", "web"}) {
    AgentRoot own(false);
    fs::copy(root->path() / "tavorin", own.path() / "tavorin", fs::copy_options::recursive);
    Process agent(agent_args(own, std::stoi(port), mode, {test_app(), "30"}),
                  with_timings({{"OPENSSL_CONF", (dir.path() / "openssl.cnf").string()}, {"OMPI_COMM_WORLD_RANK", "0"}},
                               "launch_test=1,linger=0.1"));
    // In web mode the probe fails and the agent ends. In cli mode the agent keeps running and its
    // log must show the failed status post, with a reason mentioning the protocol version.
    if (mode == "web") {
      ASSERT_TRUE(agent.wait(20000ms));
      EXPECT_NE(agent.err().find("Failed to access the porting server."), std::string::npos) << agent.err();
    } else {
      ASSERT_TRUE(eventually([&] { return fs::exists(own.rank_dir(0) / "agent.log"); }, 5000ms));
      ASSERT_TRUE(eventually([&] {
        return read_file(own.rank_dir(0) / "agent.log").find("Failed to post to rank_info") != std::string::npos;
      }, 15000ms)) << read_file(own.rank_dir(0) / "agent.log");
      std::string log = read_file(own.rank_dir(0) / "agent.log");
      EXPECT_NE(log.find("version"), std::string::npos) << "refused for its protocol version: " << log;
    }
  }
}

// A second SetInfo while posts are in flight neither frees what they use nor loses a post.
TEST_F(Channels, WebModeLibraryTakesASecondSetInfoWhilePosting) {
  // 3 posters × 8 posts = 24, and every one must be taken while another thread keeps calling
  // SetInfo.
  PortingServer server(root->server_dir());
  const std::string dir = cert_dir() + "/";
  ASSERT_TRUE(SetInfo("127.0.0.1", server.port(), dir.c_str()));
  std::atomic<bool> done{false};
  std::atomic<int> taken{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 3; ++t)
    posters.emplace_back([&] {
      for (int i = 0; i < 8; ++i)
        taken += PostToPorting("/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/deadlock/", "[]");
    });
  std::thread again([&] {
    while (!done) SetInfo("127.0.0.1", server.port(), dir.c_str());
  });
  for (auto& p : posters) p.join();
  // Set only after every poster has joined, so SetInfo runs again and again for the whole time
  // posts are in flight.
  done = true;
  again.join();
  EXPECT_EQ(taken.load(), 24);
}

// "-a 127.000.000.010" means 127.0.0.10, not the octal 127.0.0.8 the resolver would read.
TEST_F(Channels, AddressWithLeadingZerosMeansDecimalParts) {
  AgentRoot own(false);
  ASSERT_EQ(std::system(("bash " + std::string(MAKE_DEV_CERTS) + " " + own.path().string() +
                         " --server-san IP:127.0.0.10").c_str()),
            0);
  PortingServer server(own.server_dir(), {"--address", "127.0.0.10"});
  for (std::string mode : {"cli", "web"}) {
    std::vector<std::string> argv{own.agent().string(), "-a", "127.000.000.010", "-p", std::to_string(server.port()),
                                  "-n", "job1", "-m", mode, test_app(), "30"};
    // Global rank 0 in cli mode and 1 in web mode, so that the two statuses can be told apart in
    // the records.
    Process agent(argv, with_timings(ompi_ranks(mode == "cli" ? 0 : 1, 0), "launch_test=1,linger=30"));
    ASSERT_TRUE(eventually([&] {
      for (auto& p : server.payloads("rank_info"))
        if (p.find(std::string(R"("rank": )") + (mode == "cli" ? "0" : "1")) != std::string::npos) return true;
      return false;
    }, 15000ms)) << mode << agent.err();
  }
}

// A signal before the launch (here: during the web-mode probe) means no debug server, and
// the one report says why.
TEST_F(Channels, SignalBeforeTheLaunchIsReportedWithItsCause) {
  // Two refusals keep the agent in its web-mode probe while SIGTERM arrives 200 ms in.
  PortingServer server(root->server_dir(), {"--refuse-first", "2"});
  AgentRoot own(false);
  fs::copy(root->path() / "tavorin", own.path() / "tavorin", fs::copy_options::recursive);
  Process agent(agent_args(own, server.port(), "web", {test_app(), "30"}),
                with_timings(ompi_ranks(41, 0), "launch_test=1,linger=1"));
  std::this_thread::sleep_for(200ms);
  agent.signal(SIGTERM);
  ASSERT_TRUE(eventually([&] { return !server.payloads("rank_info").empty(); }, 10000ms)) << agent.err();
  // The single report has an empty port string, where the missing-rank case gave null, and status
  // 2 naming signal 15.
  EXPECT_NE(server.payloads("rank_info")[0].find(R"("port": "", "rank": 41)"), std::string::npos);
  EXPECT_NE(server.payloads("rank_info")[0].find(R"("status": 2, "msg": "interrupted by signal 15")"), std::string::npos)
      << server.payloads("rank_info")[0];
  EXPECT_TRUE(agent.wait(10000ms));
}

}  // namespace
