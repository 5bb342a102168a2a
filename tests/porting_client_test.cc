/*
 * Checks the porting clients end to end: the JSON text each update call builds, byte for byte and
 * in call order, the interface names a forwarding client uses, and delivery over a Unix socket to
 * a listening master that later closes. It also times how soon a client waiting on a master lookup
 * connects once the socket appears. Last, it checks that a socket path too long for an address is
 * refused with a length_error.
 */
#include "attach_pid.h"
#include "porting_client.h"
#include "restful_client.h"
#include "rpc_client.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>
#include <thread>

using namespace testing_support;

namespace {

TEST(Payloads, ExactTexts) {
  // OMPI_COMM_WORLD_RANK is read before MPI_RANKID, so it is cleared to let MPI_RANKID give rank 3
  // in every rank entry below.
  unsetenv("OMPI_COMM_WORLD_RANK");
  setenv("MPI_RANKID", "3", 1);
  // Every rank entry takes this pid until it is cleared at the end; without it the process's own
  // pid is sent, as the forwarding test expects.
  set_attach_pid(4242);
  RecordingClient c;
  Json records = Json::array({Json{{"operation", "send"}, {"v", "\xc3\xa9\xf0\x9f\x98\x80"}}, Json::object()});
  // No list and an empty list both post group_info_list as an empty string, as the first two
  // expected texts show.
  c.update_group_info();
  c.update_group_info(Json::array());
  c.update_rank_info("", "attach failed: \"x\"", 2);
  // No status is given, so the entry carries status 1, where the failure above passed 2.
  c.update_rank_info(10040, "");
  c.update_group_info(records);
  c.update_deadlock_info(records);
  // The batch object goes out as given, null task name included, not under the client's own task
  // name.
  c.batch_update_rank_info(Json{{"task_name", nullptr}, {"rank_info_list", Json::array()}});
  unsetenv("MPI_RANKID");
  // With no rank variable left, the rank and the null port both come out as JSON null.
  c.update_rank_info(nullptr, "failed to get global rank", 2);
  set_attach_pid(std::nullopt);

  const std::string group = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/group_info/";
  const std::string rank = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/rank_info/";
  const std::string dead = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/deadlock/";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {group, R"({"task_name": "t", "group_info_list": ""})"},
      {group, R"({"task_name": "t", "group_info_list": ""})"},
      {rank, R"({"task_name": "t", "rank_info_list": [{"port": "", "rank": 3, "pid": 4242, "status": 2, "msg": "attach failed: \"x\""}]})"},
      {rank, R"({"task_name": "t", "rank_info_list": [{"port": 10040, "rank": 3, "pid": 4242, "status": 1, "msg": ""}]})"},
      {group, R"({"task_name": "t", "group_info_list": [{"operation": "send", "v": "\u00e9\ud83d\ude00"}, {}]})"},
      {dead, R"([{"operation": "send", "v": "\u00e9\ud83d\ude00"}, {}])"},
      {rank, R"({"task_name": null, "rank_info_list": []})"},
      {rank, R"({"task_name": "t", "rank_info_list": [{"port": null, "rank": null, "pid": 4242, "status": 2, "msg": "failed to get global rank"}]})"},
  };
  EXPECT_EQ(c.texts(), expected);
}

TEST(Payloads, BaseClientSendsNothing) {
  PortingClient base("127.0.0.1", "80", "", "t");
  // The base client has no transport, so update_group_info reports false and nothing is sent.
  EXPECT_FALSE(base.update_group_info());
}

TEST(Payloads, CommandLineModeUsesFunctionNames) {
  // Built as a forwarding client so no certificate is needed.
  TempDir dir;
  std::string path = (dir.path() / "server.sock").string();
  UnixListener listener(path);
  // With a socket path the client forwards to it, and its interfaces are bare function names, not
  // the URL paths the recording client uses.
  RpcClient rpc("127.0.0.1", "80", path, "t", "/nonexistent/tavorin");
  EXPECT_EQ(rpc.rank_info_interface, "rank_info");
  EXPECT_EQ(rpc.group_info_interface, "group_info");
  EXPECT_EQ(rpc.deadlock_info_interface, "deadlock");
}

TEST(Forwarding, PayloadArrivesAsExactText) {
  TempDir dir;
  std::string path = (dir.path() / "server.sock").string();
  UnixListener master(path);
  setenv("MPI_RANKID", "5", 1);
  RestfulClient client("127.0.0.1", "80", path, "t", "/nonexistent/tavorin");
  // The client connects while it is built, so this accept returns its connection; the listener
  // must exist before the client does.
  UniqueFd conn = master.accept();
  ASSERT_TRUE(client.update_rank_info(10041, ""));
  // No attach pid is set here, so the entry carries the test process's own pid.
  std::string expected = R"({"task_name": "t", "rank_info_list": [{"port": 10041, "rank": 5, "pid": )" +
                         std::to_string(getpid()) + R"(, "status": 1, "msg": ""}]})";
  EXPECT_EQ(receive_until(conn.get(), [&](auto& got) { return got.size() >= expected.size(); }, 5000ms), expected);
  unsetenv("MPI_RANKID");

  // The peer closes: the next write fails and the process goes on (no SIGPIPE).
  conn.reset();
  std::this_thread::sleep_for(50ms);
  bool any_failed = false;
  // Up to three sends are tried, since a send right after the close can still succeed before the
  // broken connection shows.
  for (int i = 0; i < 3 && !any_failed; ++i) any_failed = !client.update_group_info();
  EXPECT_TRUE(any_failed);
}

TEST(Forwarding, ConnectsSoonAfterTheMasterAppears) {
  TempDir dir;
  std::string path = (dir.path() / "server.sock").string();
  // Declared first, gone last: the waiting client always finds it, or gives up, whatever fails.
  std::optional<UnixListener> master;
  auto connected = std::async(std::launch::async, [&] {
    std::unique_ptr<MasterLookup> lookup = std::make_unique<GivesUp>(path, 8s);
    RestfulClient client("127.0.0.1", "80", std::move(lookup), "t", "/nonexistent/tavorin", Seconds(1));
    return std::chrono::steady_clock::now();
  });
  // The socket appears 1.5 s after the client starts waiting; the client must connect within 1.2 s
  // of that, well inside the 8 s the lookup allows.
  std::this_thread::sleep_for(1500ms);
  master.emplace(path);
  auto appeared = std::chrono::steady_clock::now();
  ASSERT_EQ(connected.wait_for(3s), std::future_status::ready);
  auto lag = connected.get() - appeared;
  EXPECT_LT(lag, 1200ms);
}

// A deep directory is reached through its descriptor (the deep-root tests); a socket name that
// alone outgrows an address never can be.
TEST(Forwarding, SocketPathTooLongIsAClearError) {
  // 5 + 200 + 5 = 210 bytes, beyond the 108 bytes of sun_path on Linux.
  std::string path = "/tmp/" + std::string(200, 'x') + ".sock";
  try {
    UDSClient c(path);
    // Reached only if the constructor accepts the path.
    FAIL();
  } catch (const std::length_error& e) {
    EXPECT_NE(std::string(e.what()).find("longer than a Unix socket address"), std::string::npos);
  }
}

}  // namespace
