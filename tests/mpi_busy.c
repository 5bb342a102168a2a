/* A busy job: every rank makes eight kinds of MPI call, `rate` rounds a second for `seconds`
 * (a ring exchange, non-blocking pairs, collectives, a probe). The number of rounds is fixed, so
 * each rank makes exactly 2 + 8 x rounds intercepted calls (MPI_Init and MPI_Finalize included)
 * however slowly an oversubscribed node runs them; rank 0 prints that count and a checksum that
 * is the same under any tool.
 * mpi_busy [seconds] [rate] */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 20;
  double rate = argc > 2 ? atof(argv[2]) : 10;
  long rounds = (long)(seconds * rate + 0.5);
  MPI_Init(&argc, &argv);
  int rank, size;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  int next = (rank + 1) % size, prev = (rank + size - 1) % size;
  long calls = 1; /* MPI_Init */
  long checksum = 0;
  double start = now();
  for (long i = 0; i < rounds; ++i) {
    long out = rank + i, in = 0, a = 0, b = 0, sum = 0, root_value = i;
    MPI_Sendrecv(&out, 1, MPI_LONG, next, 1, &in, 1, MPI_LONG, prev, 1, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    MPI_Request req[2];
    MPI_Irecv(&a, 1, MPI_LONG, prev, 2, MPI_COMM_WORLD, &req[0]);
    MPI_Isend(&out, 1, MPI_LONG, next, 2, MPI_COMM_WORLD, &req[1]);
    MPI_Status done[2];
    MPI_Waitall(2, req, done);
    int flag = 0;
    MPI_Iprobe(MPI_ANY_SOURCE, 3, MPI_COMM_WORLD, &flag, MPI_STATUS_IGNORE); /* nothing is sent on tag 3 */
    MPI_Allreduce(&in, &sum, 1, MPI_LONG, MPI_SUM, MPI_COMM_WORLD);
    MPI_Bcast(&root_value, 1, MPI_LONG, 0, MPI_COMM_WORLD);
    MPI_Barrier(MPI_COMM_WORLD);
    calls += 8;
    b = a - in; /* both came from prev */
    checksum += sum + root_value + b + flag;
    /* Keep the pace where the node allows it; an oversubscribed node just runs late. */
    double due = start + (double)(i + 1) / rate, wait = due - now();
    if (wait > 0) {
      struct timespec t = {(time_t)wait, (long)((wait - (double)(time_t)wait) * 1e9)};
      nanosleep(&t, NULL);
    }
  }
  MPI_Finalize();
  calls += 1;
  if (rank == 0) printf("mpi_busy: %d ranks, %ld rounds, %ld calls each, checksum %ld\n", size, rounds, calls, checksum);
  return 0;
}
