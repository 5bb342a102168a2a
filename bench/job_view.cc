// The page's cost to the reference server: a job's records taken into the job book, with and
// without its diagnosis, what the book holds for it, and one render of /api/task/<name>.
#include "job_view.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace {
using Clock = std::chrono::steady_clock;
// Seconds elapsed since t on the steady clock.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Resident set size in KB: reads one token per line, returns the number after "VmRSS:", skips the
// rest of any other line, and gives 0 when the field is absent.
long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

// One job of `n` ranks: statuses, a minute of activity with a mix of eight calls, the world
// communicator, then every rank blocked with a stack of twelve frames.
void feed(JobBook& book, int n, double& t) {
  using Json = JobBook::Json;
  // Ports repeat every 64 ranks and the address changes with each 64: rank 130 reports port 10080
  // on 10.0.0.2.
  for (int r = 0; r < n; ++r)
    book.take(t, "rank_info", Json({{"task_name", "bench"}, {"rank_info_list", {{{"port", 10000 + 40 * (r % 64)}, {"rank", r},
                                   {"pid", 100000 + r}, {"status", 1}, {"msg", ""}}}}}).dump(), "10.0.0." + std::to_string(r / 64) + ":5000");
  // Sixty one-second steps, each ending in a tick at the advanced time t.
  for (int s = 0; s < 60; ++s, t += 1) {
    Json list = Json::array();
    for (int r = 0; r < n; ++r) {
      list.push_back({{"operation", "activity"}, {"rank", std::to_string(r)}, {"pid", std::to_string(200000 + r)},
                      {"world", std::to_string(n)}, {"period", "1.0"}, {"calls", "80"}, {"inmpi", "0"}, {"dropped", "0"},
                      {"detail", "MPI_Send=10/80,MPI_Recv=10/80,MPI_Isend=10/80,MPI_Irecv=10/80,MPI_Wait=10/0,"
                                 "MPI_Allreduce=10/80,MPI_Barrier=10/0,MPI_Bcast=10/80"}});
      // Records go out 256 ranks to a message, the last one shorter: 1024 ranks make four
      // group_info messages a second, 64 ranks one.
      if (list.size() == 256 || r == n - 1) {
        book.take(t, "group_info", Json({{"task_name", "bench"}, {"group_info_list", list}}).dump());
        list = Json::array();
      }
    }
    book.tick(t);
  }
  Json deadlock = Json::array();
  for (int r = 0; r < n; ++r) {
    // Each rank waits in MPI_Recv on rank r ^ 1, so ranks pair off, 0 with 1 and 2 with 3, each
    // pair waiting on itself.
    Json rep = {{"id", std::to_string(r) + ".0.1"}, {"call", "MPI_Recv"}, {"rank", std::to_string(r)},
                {"thread", std::to_string(200000 + r)}, {"pid", std::to_string(200000 + r)}, {"waited", "10.5"},
                {"interval", "10.0"}, {"comm", "world"}, {"peer", std::to_string(r ^ 1)}, {"tag", "42"}};
    for (int f = 0; f < 12; ++f)
      rep["frame" + std::to_string(f)] = "solver_step_" + std::to_string(f) + " (/home/u/src/solver.c%3A" + std::to_string(100 + f) + ")";
    deadlock.push_back(std::move(rep));
    if (deadlock.size() == 256 || r == n - 1) {
      book.take(t, "deadlock", deadlock.dump());
      deadlock = Json::array();
    }
  }
  book.tick(t);
}
}  // namespace

int main() {
  std::printf("%7s  %10s  %12s  %12s  %10s  %10s\n", "ranks", "diagnosis", "take s/rec", "held KB/rank", "render ms", "JSON KB");
  for (bool diagnose : {false, true})
    for (int n : {64, 1024, 4096}) {
      long before = rss_kb();
      double t = 1000;
      auto* book = new JobBook(diagnose);
      auto start = Clock::now();
      feed(*book, n, t);
      // Each rank contributes 62 records (its status, sixty activity records and one blocked
      // report), so for 1024 ranks the feed time is divided over 63488 records.
      double took = seconds_since(start) / (n * 62.0);
      // Growth of the whole process's RSS across building and feeding the book, later divided per
      // rank.
      long held = rss_kb() - before;
      start = Clock::now();
      auto view = book->task("bench", std::nullopt, t);
      double render = seconds_since(start) * 1e3;
      // The JSON size is 0 when task returns no view.
      std::size_t size = view ? view->dump().size() : 0;
      std::printf("%7d  %10s  %12.2e  %12.2f  %10.1f  %10.1f\n", n, diagnose ? "on" : "off", took,
                  static_cast<double>(held) / n, render, size / 1024.0);
      delete book;
    }
}
