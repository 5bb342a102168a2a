/* Ping-pong of 8 bytes and barriers between two ranks; prints ns per call of each. Then, on each
 * rank alone, sends to MPI_PROC_NULL and barriers on MPI_COMM_SELF: calls that return at once,
 * whose time is mostly the interception's own.
 * pingpong [iterations] */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>

static void round_trip(int rank, double* msg) {
  int peer = 1 - rank;
  if (rank == 0) {
    MPI_Send(msg, 1, MPI_DOUBLE, peer, 0, MPI_COMM_WORLD);
    MPI_Recv(msg, 1, MPI_DOUBLE, peer, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  } else {
    MPI_Recv(msg, 1, MPI_DOUBLE, peer, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    MPI_Send(msg, 1, MPI_DOUBLE, peer, 0, MPI_COMM_WORLD);
  }
}

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  int rank, iters = argc > 1 ? atoi(argv[1]) : 200000;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  double msg = 0;
  for (int i = 0; i < 1000; ++i) { /* warm-up */
    round_trip(rank, &msg);
  }
  MPI_Barrier(MPI_COMM_WORLD);
  double t0 = MPI_Wtime();
  for (int i = 0; i < iters; ++i) {
    round_trip(rank, &msg);
  }
  double t1 = MPI_Wtime();
  for (int i = 0; i < iters / 4; ++i) MPI_Barrier(MPI_COMM_WORLD);
  double t2 = MPI_Wtime();
  int quick = iters * 20;
  for (int i = 0; i < quick; ++i) MPI_Send(&msg, 1, MPI_DOUBLE, MPI_PROC_NULL, 0, MPI_COMM_WORLD);
  double t3 = MPI_Wtime();
  for (int i = 0; i < quick; ++i) MPI_Barrier(MPI_COMM_SELF);
  double t4 = MPI_Wtime();
  /* One round trip is two calls on each rank. */
  if (rank == 0)
    printf("pingpong_ns_per_call %.1f\nbarrier_ns_per_call %.1f\nproc_null_send_ns_per_call %.2f\n"
           "self_barrier_ns_per_call %.2f\n",
           (t1 - t0) * 1e9 / (2.0 * iters), (t2 - t1) * 1e9 / (iters / 4), (t3 - t2) * 1e9 / quick,
           (t4 - t3) * 1e9 / quick);
  MPI_Finalize();
  return 0;
}
