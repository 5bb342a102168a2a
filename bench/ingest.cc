// Ingest: writers on 1, 8 and 64 connections send traces to a collection server, and to a
// plain reader that only drains its sockets, in the same run. Prints traces per second and
// the receiving side's CPU per trace for both, and the ratio. Goal: ratio at least 0.8.
#include "text.h"
#include "collector.h"
#include "signal_wait.h"
#include "trace_pool.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {
// Each writer sends TRACES_PER_WRITER_TOTAL / writers traces, so the run's total stays near 400000
// whatever the writer count: 50000 each for 8 writers, 6250 each for 64.
constexpr int TRACES_PER_WRITER_TOTAL = 400000;  // split over the writers
const std::string kTrace = "operation:summary;rank:3;call:MPI_Send;calls:100;bytes:800;ns:123456";

// User plus system CPU time of this process, in seconds; RUSAGE_SELF counts every thread here but
// not the waited-for writer child.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Writers in a child process, so the parent's CPU is the receiving side's alone.
pid_t start_writers(const std::string& path, int writers) {
  // After fork the child has only this thread; it starts its own writer threads and leaves with
  // _exit, so none of the parent's atexit handlers or destructors run in it.
  pid_t pid = fork();
  if (pid != 0) return pid;
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([&] {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, path.c_str());
      while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) usleep(1000);
      std::string batch;
      while (batch.size() + kTrace.size() <= 64 * 1024) batch += kTrace;
      const int per_batch = static_cast<int>(batch.size() / kTrace.size());
      for (int sent = 0; sent < TRACES_PER_WRITER_TOTAL / writers; sent += per_batch) {
        std::size_t off = 0;
        // send may take only part of the batch, so the loop resumes at the offset; MSG_NOSIGNAL
        // turns a closed peer into an error return that ends the child with status 1 instead of
        // SIGPIPE.
        while (off < batch.size()) {
          ssize_t n = ::send(fd, batch.data() + off, batch.size() - off, MSG_NOSIGNAL);
          if (n <= 0) _exit(1);
          off += static_cast<std::size_t>(n);
        }
      }
      ::close(fd);
    });
  for (auto& t : threads) t.join();
  _exit(0);
}

struct Result {
  double traces_per_second, cpu_ns_per_trace;
};

// The clock runs from before the fork until wait_drained returns, because data can still be queued
// in the sockets when the writers exit. Example: 400000 traces in 2 s with 0.8 s of CPU give
// 200000 traces/s and 2000 ns per trace.
Result measure(const std::function<void()>& wait_drained, const std::string& path, int writers) {
  double cpu0 = cpu_seconds();
  auto t0 = Clock::now();
  pid_t child = start_writers(path, writers);
  int status;
  waitpid(child, &status, 0);
  wait_drained();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = cpu_seconds() - cpu0;
  double traces = TRACES_PER_WRITER_TOTAL / writers * writers;
  return {traces / secs, cpu * 1e9 / traces};
}

// The plain reader: accept, then one thread per connection that only drains.
class PlainReader {
 public:
  explicit PlainReader(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 5);
    std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        // open_ counts connections whose reader hasn't yet seen end of stream or an error; the
        // plain reader's wait in main spins until it is back to zero.
        ++open_;
        std::thread([this, c] {
          std::vector<char> buf(1 << 20);
          while (::recv(c, buf.data(), buf.size(), 0) > 0) {
          }
          ::close(c);
          --open_;
        }).detach();
      }
    }).detach();
  }
  std::atomic<int> open_{0};

 private:
  int fd_;
};
}  // namespace

int main() {
  auto dir = fs::temp_directory_path() / ("bench-ingest-" + std::to_string(getpid()));
  fs::create_directories(dir);
  Collector collector(100);
  collector.listen((dir / "server.sock").string());
  collector.start();
  AgentServer* server = collector.server();
  auto* plain = new PlainReader((dir / "plain.sock").string());

  std::printf("%8s  %16s  %14s  %16s  %14s  %6s\n", "writers", "agent traces/s", "agent ns CPU", "plain traces/s",
              "plain ns CPU", "ratio");
  for (int writers : {1, 8, 64}) {
    Result agent{}, reader{};
    // Zero-initialised results lose to any first round; agent and reader take turns so both meet
    // similar load, and 160000 against 200000 traces/s prints a ratio of 0.80.
    for (int round = 0; round < 2; ++round) {  // alternate, keep the better of each
      Result a = measure([&] { while (!server->wait_no_connections(std::chrono::milliseconds(5))) {} },
                         (dir / "server.sock").string(), writers);
      Result r = measure([&] { while (plain->open_.load() > 0) usleep(500); }, (dir / "plain.sock").string(), writers);
      if (a.traces_per_second > agent.traces_per_second) agent = a;
      if (r.traces_per_second > reader.traces_per_second) reader = r;
    }
    std::printf("%8d  %16.0f  %14.1f  %16.0f  %14.1f  %6.2f\n", writers, agent.traces_per_second,
                agent.cpu_ns_per_trace, reader.traces_per_second, reader.cpu_ns_per_trace,
                agent.traces_per_second / reader.traces_per_second);
  }
  fs::remove_all(dir);
  std::fflush(stdout);
  // _exit ends the process without destructors while detached reader threads still block in accept
  // or recv.
  _exit(0);
}
