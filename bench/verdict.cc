// The hang tracker's cost: feeding records, a tick that diagnoses anew, and a tick while the
// hang stands unchanged, for jobs of growing size and the graph shapes that cost the most.
#include "hang_tracker.h"
#include "json.h"
#include "trace_record.h"

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// An activity record for one rank; inmpi 1 marks a rank inside MPI, 0 one computing.
Json activity(int rank, int world, int inmpi) {
  return parse_trace("operation:activity;rank:" + std::to_string(rank) + ";pid:" + std::to_string(1000 + rank) +
                            ";world:" + std::to_string(world) + ";period:1.0;calls:12;inmpi:" + std::to_string(inmpi) +
                            ";dropped:0;detail:MPI_Recv=12/96");
}

// A report as the library sends it, with a stack of 12 frames the tracker must skip.
Json report(int rank, const std::string& call_and_args) {
  std::string text = "id:" + std::to_string(rank) + ".0.7;rank:" + std::to_string(rank) + ";thread:" +
                     std::to_string(5000 + rank) + ";pid:" + std::to_string(1000 + rank) +
                     ";waited:10.4;interval:10.0;" + call_and_args;
  for (int f = 0; f < 12; ++f) text += ";frame" + std::to_string(f) + ":solver_step_" + std::to_string(f) + " (/home/u/src/solver.c%3A" + std::to_string(100 + f) + ")";
  return parse_trace(text);
}

// Seconds spent in each phase of one run, and the kind of the tracker's candidate or "none".
struct Figures {
  double beat, report, diagnose, standing;
  std::string kind;
};

Figures run_once(int n, const std::function<std::string(int)>& blocked);

// Three runs; each figure keeps its own minimum, so printed figures may come from different runs,
// while the kind is the last run's. Feed times print per rank: 0.0064 s over 64 ranks shows as
// 100000 ns.
void measure(const char* shape, int n, const std::function<std::string(int)>& blocked) {
  Figures best = run_once(n, blocked);
  for (int i = 0; i < 2; ++i) {
    Figures f = run_once(n, blocked);
    best = {std::min(best.beat, f.beat), std::min(best.report, f.report), std::min(best.diagnose, f.diagnose),
            std::min(best.standing, f.standing), f.kind};
  }
  std::printf("%-22s %6d ranks  %-20s feed %6.0f ns/activity %6.0f ns/report  diagnose %8.2f ms  "
              "standing second %7.3f ms\n",
              shape, n, best.kind.c_str(), best.beat / n * 1e9, best.report / n * 1e9, best.diagnose * 1e3,
              best.standing * 1e3);
}

Figures run_once(int n, const std::function<std::string(int)>& blocked) {
  std::vector<Json> beats, reports;
  // "call:-" marks a rank that isn't blocked: its activity says inmpi 0 and it sends no report.
  for (int r = 0; r < n; ++r) beats.push_back(activity(r, n, blocked(r) == "call:-" ? 0 : 1));
  for (int r = 0; r < n; ++r)
    if (blocked(r) != "call:-") reports.push_back(report(r, blocked(r)));
  HangTracker tracker;
  // Every record is fed at the same instant, so no time passes for the tracker while feeding.
  auto now = Clock::now();
  auto t0 = Clock::now();
  for (auto& b : beats) tracker.feed(b, now);
  double beat_s = seconds_since(t0);
  t0 = Clock::now();
  for (auto& r : reports) tracker.feed(r, now);
  double report_s = seconds_since(t0);
  t0 = Clock::now();
  tracker.tick(now);
  double diagnose_s = seconds_since(t0);
  std::string kind = tracker.candidate() ? tracker.candidate()->kind : "none";
  // The hang stands: every rank's heartbeat, then a tick, once a second.
  const int rounds = 20;
  t0 = Clock::now();
  // Each round advances the tracker's time by one second with fresh heartbeats and no new reports;
  // the figure is the mean cost of one such round.
  for (int i = 1; i <= rounds; ++i) {
    now += std::chrono::seconds(1);
    for (auto& b : beats) tracker.feed(b, now);
    tracker.tick(now);
  }
  double standing_s = seconds_since(t0) / rounds;
  // Called after the clock stops, so it is in no figure.
  tracker.take();
  return {beat_s, report_s, diagnose_s, standing_s, kind};
}

}  // namespace

int main() {
  for (int n : {64, 1024, 4096}) {
    // Members as a range: for 64 ranks, 0-63.
    std::string world = "comm:world;comm_size:" + std::to_string(n) + ";members:0-" + std::to_string(n - 1);
    measure("ring of receives", n, [&](int r) {
      // Each rank receives from the next, and rank n-1 from rank 0, closing one cycle over all
      // ranks.
      return "call:MPI_Recv;" + world + ";peer:" + std::to_string((r + 1) % n) + ";tag:42;wildcard:0";
    });
    measure("collective mismatch", n, [&](int r) {
      // Odd ranks wait in a barrier while even ranks wait in a broadcast from root 0, both on the
      // world.
      return r % 2 ? "call:MPI_Barrier;" + world : "call:MPI_Bcast;" + world + ";root:0";
    });
    measure("wildcards everywhere", n, [&](int) { return "call:MPI_Recv;" + world + ";tag:any;wildcard:1"; });
    // Not proven: every rank waits for any other, and rank 0 still computes.
    measure("wildcards, one computes", n, [&](int r) {
      return r == 0 ? std::string("call:-") : "call:MPI_Recv;" + world + ";tag:any;wildcard:1";
    });
    measure("waitall of 4 requests", n, [&](int r) {
      std::string reqs;
      // Four pending receives from the next four ranks modulo n, as op/peer/tag/comm/root with "-"
      // for no root: rank 62 of 64 lists peers 63, 0, 1 and 2.
      for (int k = 1; k <= 4; ++k) reqs += (k > 1 ? "," : "") + std::string("MPI_Irecv/") + std::to_string((r + k) % n) + "/5/world/-";
      return "call:MPI_Waitall;wait:all;requests:" + reqs;
    });
  }
  return 0;
}
