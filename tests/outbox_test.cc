// The interception library's connection to the local master: a master that reads slowly, or not at
// all, gets every text the library counts as taken, in order, each ended by its terminator.
#include "outbox.h"
#include "test_support.h"
#include "trace_codec.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

using namespace testing_support;

namespace {

std::string trace(int n) {
  // About 300 bytes, ending in a marker, so a torn one shows.
  return "operation:comm_create;rank:1;comm:world." + std::to_string(n) + ";members:" + std::string(240, '7') +
         ";end:" + std::to_string(n);
}

// The stream holds a terminator first, then whole traces in order, each ended by one.
void expect_whole(const std::string& stream, int& count) {
  ASSERT_FALSE(stream.empty());
  ASSERT_EQ(stream.front(), trace_codec::TEXT_END) << "the connection begins with a terminator";
  std::size_t at = 1;
  while (at < stream.size()) {
    std::size_t end = stream.find(trace_codec::TEXT_END, at);
    ASSERT_NE(end, std::string::npos) << "a trace without its end: " << stream.substr(at, 80);
    ASSERT_EQ(stream.substr(at, end - at), trace(count)) << "torn or out of order at trace " << count;
    at = end + 1;
    ++count;
  }
}

TEST(Outbox, AFullSocketTakesTextsWholeOrNotAtAll) {
  TempDir dir;
  UnixListener listener(dir.path() / "server.sock");
  vostra::Outbox out((dir.path() / "server.sock").string());
  ASSERT_TRUE(out.offer(trace(0)));
  UniqueFd master = listener.accept();
  ASSERT_GE(master.get(), 0);
  int small = 4096;
  ::setsockopt(master.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

  // A master that reads in bursts, with pauses that let the socket fill.
  std::atomic<bool> done{false};
  std::string stream;
  std::thread reader([&] {
    for (;;) {
      // One receive of up to 1 MiB, as the master makes it.
      pollfd p{master.get(), POLLIN, 0};
      std::string got;
      if (::poll(&p, 1, 50) == 1) {
        std::vector<char> buf(1 << 20);
        ssize_t n = ::recv(master.get(), buf.data(), buf.size(), 0);
        if (n > 0) got.assign(buf.data(), static_cast<std::size_t>(n));
      }
      if (got.empty() && done.load()) break;
      stream += got;
      std::this_thread::sleep_for(2ms);
    }
  });
  // One at a time, then in batches as the sender sends its event traces.
  int taken = 1, refused = 0;
  for (int n = 1; n < 1500; ++n) {
    if (out.offer(trace(taken)))
      ++taken;
    else
      ++refused;
  }
  std::deque<std::string> batch;
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 200; ++i) batch.push_back(trace(taken + static_cast<int>(batch.size())));
    std::size_t before = batch.size();
    if (!out.offer_all(batch)) ++refused;
    taken += static_cast<int>(before - batch.size());
    batch.clear();
  }
  for (int i = 0; i < 400 && !out.flush(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GT(refused, 0) << "the socket never filled: the test proves nothing";
  EXPECT_TRUE(out.idle());
  std::this_thread::sleep_for(200ms);
  done = true;
  reader.join();
  int received = 0;
  expect_whole(stream, received);
  EXPECT_EQ(received, taken);
}

// The interception library of a workload under a deep root still reaches its local master.
TEST(Outbox, ReachesASocketTooDeepForAnAddress) {
  TempDir dir;
  const fs::path deep = dir.path() / std::string(60, 'd') / std::string(60, 'e') / "server.sock";
  ASSERT_GT(deep.string().size(), 108u);
  UnixListener listener(deep);
  vostra::Outbox out(deep.string());
  ASSERT_TRUE(out.offer(trace(0)));
  UniqueFd master = listener.accept();
  ASSERT_TRUE(master);
  const std::string framed = std::string(1, trace_codec::TEXT_END) + trace(0) + trace_codec::TEXT_END;
  EXPECT_EQ(receive_until(master.get(), [&](const std::string& got) { return got == framed; }, 5000ms), framed);
}

}  // namespace
