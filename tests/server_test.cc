#include "collector.h"
#include "server.h"
#include "test_support.h"
#include "trace_codec.h"
#include "trace_pool.h"
#include "uds_client.h"

#include "log.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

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

// The accept loop can't make its epoll set when no descriptor is left: the failure ends that
// thread, said in the log, and the process goes on. A child process, since the log is set up
// once per process and the descriptor limit is the whole process's.
TEST(CollectionServer, AFailureOfTheAcceptLoopIsLoggedAndTheProcessGoesOn) {
  TempDir dir;
  const fs::path log = dir.path() / "agent.log";
  const std::string path = (dir.path() / "server.sock").string();
  pid_t pid = fork();
  if (pid == 0) {
    config_logging(log.string(), false);
    {
      Collector collector(4);
      collector.listen(path);
      deny_syscall(SYS_epoll_create1, EMFILE);  // as when the process has no descriptor left
      collector.start();
    }
    LOG_WARNING("still here");
    agentlog::flush();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  const std::string text = read_file(log);
  EXPECT_NE(text.find("[ERROR] [processID:" + std::to_string(pid) + "] [uds-accept]"), std::string::npos) << text;
  EXPECT_NE(text.find("Thread uds-accept failed: epoll"), std::string::npos) << text;
  EXPECT_NE(text.find("still here"), std::string::npos) << text;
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
  UniqueFd bad = connect_unix(server.path());         // invalid UTF-8 is replaced; the connection stays
  send_all(bad.get(), "operation:\xff\xfe");
  UniqueFd big = connect_unix(server.path());         // a large text arrives in 1 MiB receives at most
  std::string large(3 * MAX_RECEIVE, 'x');
  std::thread sender([&] { send_all(big.get(), large); });
  UniqueFd good = connect_unix(server.path());
  send_all(good.get(), "operation:send;to:1");

  EXPECT_TRUE(eventually([&] { return pool.size() == 2; }, 3000ms));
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
  std::vector<std::string> traces = drain(pool);
  std::sort(traces.begin(), traces.end());
  EXPECT_EQ(traces, (std::vector<std::string>{"operation:send;to:1", "operation:\xEF\xBF\xBD\xEF\xBF\xBD"}));
  EXPECT_TRUE(eventually([&] { return server.open_connections() == 4; }, 3000ms))  // idle, bad, big, good
      << server.open_connections();
  idle.reset();
  bad.reset();
  big.reset();
  good.reset();
  EXPECT_TRUE(server.wait_no_connections(3000ms));
}

// What the interception library writes: a lone terminator once connected, then each text ended by one.
constexpr char END = trace_codec::TEXT_END;

struct Served {
  TempDir dir;
  Collector collector{100};
  explicit Served(std::chrono::milliseconds quiet) {
    collector.listen((dir.path() / "server.sock").string(), {.quiet = quiet});
    collector.start();
  }
  const std::string& path() { return collector.server()->path(); }
  std::size_t held() {
    return collector.buffer().size() + collector.status_buffer().size() + collector.deadlock_buffer().size();
  }
};

// A hang report past the 16 KiB that one write keeps whole: a strided member list and C++ frames.
std::string long_report() {
  std::string members;
  for (int r = 0; r < 8192; r += 2) members += (members.empty() ? "" : ",") + std::to_string(r);
  std::string text = "deadlock id:3.0.1;call:MPI_Recv;rank:3;thread:77;pid:900;waited:5.0;interval:2.0;comm:world.1;"
                     "comm_size:4096;members:" + members + ";peer:5;peer_local:2;wildcard:0;tag:7";
  for (int f = 0; f < 32; ++f)
    text += ";frame" + std::to_string(f) + ":std::vector<std::basic_string<char>> ns::caf\xc3\xa9_" + std::to_string(f) +
            "(std::map<int, std::vector<double>> const&) (/src/caf\xc3\xa9.cc%3A" + std::to_string(100 + f) + ")";
  return text;
}

// Texts arrive whole however the stream is cut: a framed peer's only at its terminator, however
// long it pauses; an unframed peer's where the next begins, where its JSON closes, or at its end.
TEST(CollectionServer, TextsArriveWholeHoweverTheStreamIsCut) {
  const std::string report = long_report();
  ASSERT_GT(report.size(), 20000u);
  const std::size_t cut = report.find("\xc3\xa9") + 1;  // inside a character of two bytes
  ASSERT_GT(cut, 10000u);
  const std::string trace = "operation:activity;rank:1;pid:5;world:2;period:1.0;calls:3;inmpi:0;dropped:0";
  const std::string status = R"({"task_name": "t", "rank_info_list": [{"rank": 4, "msg": "a } in \"deadlock\""}]})";
  auto bytes = [](const std::string& text) {
    std::vector<std::string> out;
    for (char c : text) out.emplace_back(1, c);
    return out;
  };
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    bool close_after;  // otherwise the connection stays open and silent
    std::vector<std::string> traces, deadlocks, statuses;
  };
  std::vector<std::string> dripped = bytes(std::string(1, END) + trace + END);
  std::vector<std::string> dripped_unframed = bytes(trace);
  std::vector<std::string> status_dripped = bytes(status);
  const std::vector<Case> cases = {
      {"a long report in pieces, a character across the cut",
       {std::string(1, END) + report.substr(0, 10000), report.substr(10000, cut - 10000), report.substr(cut) + END},
       false, {}, {report.substr(8)}, {}},
      {"a trace dripped byte by byte", dripped, false, {trace}, {}, {}},
      {"an unframed trace dripped byte by byte, then closed", dripped_unframed, true, {trace}, {}, {}},
      {"an unframed status dripped byte by byte", status_dripped, false, {}, {}, {status}},
      {"two unframed statuses in one write", {status + "\n" + status}, false, {}, {}, {status, status}},
      {"unframed traces: each ends where the next begins", {trace + "op", "eration:x;a:1operation:y;b:2"}, true,
       {trace, "operation:x;a:1", "operation:y;b:2"}, {}, {}},
  };
  for (auto& c : cases) {
    // A framed text waits out pauses far longer than the quiet that ends an unframed one; the
    // unframed cases here end by their content or their close, never by the quiet.
    const bool framed = c.pieces.front().front() == END;
    Served served(framed ? 20ms : 1h);
    UniqueFd peer = connect_unix(served.path());
    for (auto& piece : c.pieces) {
      send_all(peer.get(), piece);
      if (c.pieces.size() < 10) std::this_thread::sleep_for(200ms);  // the reader runs between the writes
    }
    if (c.close_after) peer.reset();
    const std::size_t expected = c.traces.size() + c.deadlocks.size() + c.statuses.size();
    EXPECT_TRUE(eventually([&] { return served.held() >= expected; }, 5000ms)) << c.name;
    std::this_thread::sleep_for(100ms);  // room for a stray piece, so that one shows
    EXPECT_EQ(drain(served.collector.buffer()), c.traces) << c.name;
    EXPECT_EQ(drain(served.collector.deadlock_buffer()), c.deadlocks) << c.name;
    EXPECT_EQ(drain(served.collector.status_buffer()), c.statuses) << c.name;
    if (!c.close_after) {
      EXPECT_EQ(served.collector.server()->open_connections(), 1u) << c.name;
    }
  }
}

// A byte that begins no UTF-8 sequence (a Latin-1 path, a cut character) becomes U+FFFD; the text
// still counts and the connection goes on.
TEST(CollectionServer, BytesThatAreNotUtf8AreReplacedAndTheConnectionKept) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"operation:x;file:/opt/caf\xe9/lib.so", "operation:x;file:/opt/caf\xEF\xBF\xBD/lib.so"},
      {"operation:x;cut:\xc3", "operation:x;cut:\xEF\xBF\xBD"},
      {"operation:x;overlong:\xc0\xaf", "operation:x;overlong:\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"operation:x;surrogate:\xed\xa0\x80", "operation:x;surrogate:\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  Served served(20ms);
  for (bool framed : {true, false}) {
    UniqueFd peer = connect_unix(served.path());
    if (framed) send_all(peer.get(), std::string(1, END));
    std::vector<std::string> expected;
    for (auto& [sent, kept] : cases) {
      send_all(peer.get(), framed ? sent + END : sent);
      if (!framed) std::this_thread::sleep_for(100ms);  // each ends by the quiet after it
      expected.push_back(kept);
    }
    send_all(peer.get(), framed ? std::string("operation:after;ok:1") + END : "operation:after;ok:1");
    expected.push_back("operation:after;ok:1");
    EXPECT_TRUE(eventually([&] { return served.collector.buffer().size() >= expected.size(); }, 5000ms));
    EXPECT_EQ(drain(served.collector.buffer()), expected) << (framed ? "framed" : "unframed");
    EXPECT_EQ(served.collector.server()->open_connections(), 1u);
  }
}

}  // namespace
