#include "collector.h"
#include "server.h"
#include "test_support.h"
#include "trace_pool.h"
#include "uds_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

using namespace testing_support;

namespace {

std::vector<std::string> drain(TextList& list) {
  std::vector<std::string> out;
  while (auto t = list.pop_newest()) out.insert(out.begin(), *t);
  return out;
}
std::vector<std::string> drain(TracePool& pool) {
  std::vector<std::string> out;
  while (pool.size()) out.push_back(pool.pop());
  return out;
}

TEST(TracePool, DropsTheOldestWhenFull) {
  TracePool pool(100);
  for (int i = 0; i < 101; ++i) pool.append("t" + std::to_string(i));
  EXPECT_EQ(pool.size(), 100u);
  EXPECT_EQ(pool.pop(), "t1");
  TracePool empty(3);
  EXPECT_EQ(empty.pop(), "");
}

struct Buffers {
  TempDir dir;
  TracePool pool{100};
  TextList status, deadlock;
  AgentServer server{(dir.path() / "server.sock").string(), pool, status, deadlock};
};

TEST(CollectionServer, RemovesItsSocketFileWhenDestroyed) {
  TempDir dir;
  TracePool pool{1};
  TextList status, deadlock;
  std::string path = (dir.path() / "server.sock").string();
  { AgentServer server(path, pool, status, deadlock); }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  // A socket reached through a link stays, as any file would.
  fs::create_directories(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "via");
  testing::internal::CaptureStderr();
  { AgentServer server((dir.path() / "via/server.sock").string(), pool, status, deadlock); }
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::exists(fs::symlink_status(dir.path() / "real/server.sock")));
}

TEST(CollectionServer, LeavesASocketThatIsNoLongerItsOwn) {
  TempDir dir;
  TracePool pool{1};
  TextList status, deadlock;
  std::string path = (dir.path() / "server.sock").string();
  auto old = std::make_unique<AgentServer>(path, pool, status, deadlock);
  // A later run from the same root removed the file and bound its own socket there.
  fs::remove(path);
  UnixListener next(path);
  struct stat before {};
  ASSERT_EQ(::lstat(path.c_str(), &before), 0);
  old->remove_socket_file();
  old.reset();
  struct stat after {};
  ASSERT_EQ(::lstat(path.c_str(), &after), 0) << "the next run's socket is gone";
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(connect_unix(path)) << "the next run's peers still reach it";
}

TEST(Sorting, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> traces, deadlocks, statuses;
  };
  const std::vector<Case> cases = {
      {"operationA;x:1operationB;y:2", {"operationA;x:1", "operationB;y:2"}, {}, {}},
      {"pre;a:1operation:send", {"operationpre;a:1", "operation:send"}, {}, {}},
      {"deadlock rank:1deadlock rank:2", {}, {" rank:1", " rank:2"}, {}},
      {"x deadlock operation:recv", {"operationx deadlock ", "operation:recv"}, {}, {}},
      {R"({"task_name": "t", "rank_info_list": [{"msg": "deadlock operation not permitted"}]})", {}, {},
       {R"({"task_name": "t", "rank_info_list": [{"msg": "deadlock operation not permitted"}]})"}},
      {"hello", {}, {}, {"hello"}},
  };
  for (auto& c : cases) {
    Buffers b;
    b.server.handle_text(c.text);
    EXPECT_EQ(drain(b.pool), c.traces) << c.text;
    EXPECT_EQ(drain(b.deadlock), c.deadlocks) << c.text;
    EXPECT_EQ(drain(b.status), c.statuses) << c.text;
  }
}

TEST(CollectionServer, ServesPeersOverARealSocket) {
  TempDir dir;
  Collector collector(100);
  collector.listen((dir.path() / "server.sock").string());
  TracePool& pool = collector.buffer();
  TextList& status = collector.status_buffer();
  AgentServer& server = *collector.server();
  struct stat st {};
  ASSERT_EQ(::stat(server.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  collector.start();

  UniqueFd idle = connect_unix(server.path());        // connects and sends nothing
  UniqueFd blanks = connect_unix(server.path());      // only white space: treated as closed
  send_all(blanks.get(), "   \n\t ");
  UniqueFd bad = connect_unix(server.path());         // invalid UTF-8 ends only this connection
  send_all(bad.get(), "operation:\xff\xfe");
  UniqueFd big = connect_unix(server.path());         // a large text arrives in 1 MiB receives at most
  std::string large(3 * MAX_RECEIVE, 'x');
  std::thread sender([&] { send_all(big.get(), large); });
  UniqueFd good = connect_unix(server.path());
  send_all(good.get(), "operation:send;to:1");

  EXPECT_TRUE(eventually([&] { return pool.size() == 1; }, 3000ms));
  sender.join();
  EXPECT_TRUE(eventually([&] {
    std::size_t total = 0;
    auto texts = drain(status);
    for (auto& t : texts) {
      EXPECT_LE(t.size(), MAX_RECEIVE);
      total += t.size();
    }
    static std::size_t seen = 0;
    seen += total;
    return seen == large.size();
  }, 5000ms));
  EXPECT_EQ(pool.pop(), "operation:send;to:1");
  EXPECT_TRUE(eventually([&] { return server.open_connections() == 3; }, 3000ms))  // idle, big, good
      << server.open_connections();
  idle.reset();
  big.reset();
  good.reset();
  EXPECT_TRUE(server.wait_no_connections(3000ms));
}

}  // namespace
