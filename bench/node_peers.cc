// Node peers: the ranks of one node as a real local master meets them, without their debug
// servers. One process per rank runs the interception library's own sender, shaped for the
// node's rank count, while its main thread makes the eight calls of mpi_busy ten times a
// second; every rank but the local master's also holds its agent's connection and writes
// the forwarded status once. bench/node runs it; it prints one line a rank of what it sent.
//
//   bench_node_peers SOCKET RANKS SECONDS [--spread S] [--events N]
//
// --spread S: the ranks' libraries start over S seconds (default: one period of the shape;
// 0 starts them together). --events N: comm_create events each rank queues at its start
// (default: what its pace sends in SECONDS).
#include "porting_client.h"
#include "sender.h"
#include "shaping.h"
#include "thread_state.h"
#include "uds_client.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {
using namespace std::chrono;

// mpi_busy's round: Sendrecv, Irecv, Isend, Waitall, Iprobe, Allreduce, Bcast, Barrier.
const vostra::Op kRound[] = {vostra::OP_Sendrecv, vostra::OP_Irecv,     vostra::OP_Isend, vostra::OP_Waitall,
                             vostra::OP_Iprobe,   vostra::OP_Allreduce, vostra::OP_Bcast, vostra::OP_Barrier};
constexpr double kRoundsPerSecond = 10;

std::string status_text(int rank) {
  Json entry = {{"port", 10000 + rank * 40}, {"rank", rank}, {"pid", ::getpid()}, {"status", 1}, {"msg", ""}};
  return to_json_text(Json{{"task_name", "node"}, {"rank_info_list", Json::array({entry})}});
}

std::string members(int ranks) {
  std::string list;
  for (int r = 0; r < ranks; ++r) list += (r ? "," : "") + std::to_string(r);
  return list;
}

int one_rank(const std::string& socket, int rank, int ranks, double seconds, double start_after, int events) {
  std::optional<UDSClient> agent;
  if (rank > 0) {
    // The rank's agent: connected for its whole life, one status written at the launch.
    for (int tries = 0; !agent && tries < 100; ++tries) try {
        agent.emplace(socket);
      } catch (const std::exception&) {
        std::this_thread::sleep_for(100ms);
      }
    if (!agent || !agent->write(status_text(rank))) return 1;
  }
  std::this_thread::sleep_for(duration<double>(start_after));
  vostra::Shape shape = vostra::shape_for(ranks);
  vostra::SenderConfig config;
  config.socket_path = socket;
  config.period_s = shape.period_s;
  config.traces_per_period = shape.traces_per_period;
  vostra::Sender sender(config);
  sender.set_world(rank, ranks);
  sender.start();
  vostra::ThreadSlot* slot = vostra::my_slot();
  const std::string list = members(ranks);
  for (int i = 0; i < events; ++i) {
    char head[320];
    std::snprintf(head, sizeof head,
                  "operation:comm_create;rank:%d;comm:dup.%d.%d;parent:world;call:MPI_Comm_dup;size:%d;part:0;last:1;"
                  "members:",
                  rank, rank, i, ranks);
    vostra::g_events.push(head + list);
  }
  vostra::bump(slot->calls[vostra::OP_Init], 1);
  long calls = 1;
  const long rounds = std::lround(seconds * kRoundsPerSecond);
  auto next = steady_clock::now();
  for (long r = 0; r < rounds; ++r) {
    for (vostra::Op op : kRound) {
      vostra::bump(slot->calls[op], 1);
      vostra::bump(slot->bytes[op], 8);
    }
    calls += 8;
    next += duration_cast<steady_clock::duration>(duration<double>(1 / kRoundsPerSecond));
    std::this_thread::sleep_until(next);
  }
  vostra::bump(slot->calls[vostra::OP_Finalize], 1);
  calls += 1;
  sender.finish(3000ms);  // as after MPI_Finalize
  std::printf("rank %d calls %ld events %d period %.1f traces %d\n", rank, calls, events, shape.period_s,
              shape.traces_per_period);
  std::fflush(stdout);
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_node_peers SOCKET RANKS SECONDS [--spread S] [--events N]\n");
    return 2;
  }
  const std::string socket = argv[1];
  const int ranks = std::atoi(argv[2]);
  const double seconds = std::atof(argv[3]);
  const vostra::Shape shape = vostra::shape_for(ranks);
  double spread = shape.period_s;
  // One event a period goes out beside the activity record; a few periods' worth, so that
  // the pace, not the queue, sets what is sent.
  int events = static_cast<int>(std::floor(seconds / shape.period_s)) * (shape.traces_per_period - 1);
  for (int i = 4; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--spread") spread = std::atof(argv[i + 1]);
    else if (a == "--events") events = std::atoi(argv[i + 1]);
  }
  std::vector<pid_t> children;
  for (int rank = 0; rank < ranks; ++rank) {
    pid_t pid = ::fork();
    if (pid == 0) _exit(one_rank(socket, rank, ranks, seconds, spread * rank / ranks, events));
    if (pid > 0) children.push_back(pid);
  }
  int failed = 0;
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  if (failed) std::fprintf(stderr, "bench_node_peers: %d ranks failed\n", failed);
  return failed ? 1 : 0;
}
