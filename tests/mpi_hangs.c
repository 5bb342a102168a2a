/* Four ranks that hang on purpose, each in a call of one family (or wait longer than the lock-wait
 * interval and go on): mpi_hangs p2p|collectives|onesided|slow [seconds]|threads
 * The functions are kept out of line so that each is the caller a report names. */
#include <mpi.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define CALLER __attribute__((noinline))

static CALLER void p2p(int rank) {
  MPI_Comm half;
  MPI_Comm_split(MPI_COMM_WORLD, rank / 2, rank, &half);
  int value = 0;
  MPI_Request reqs[2];
  MPI_Status statuses[2];
  switch (rank) {
    case 0: MPI_Recv(&value, 1, MPI_INT, 1, 42, MPI_COMM_WORLD, MPI_STATUS_IGNORE); break;
    case 1: MPI_Ssend(&value, 1, MPI_INT, 2, 7, MPI_COMM_WORLD); break;
    case 2:
      MPI_Irecv(&value, 1, MPI_INT, 3, 5, MPI_COMM_WORLD, &reqs[0]);
      MPI_Isend(&rank, 1, MPI_INT, 0, 6, MPI_COMM_WORLD, &reqs[1]);
      MPI_Waitall(2, reqs, statuses);
      break;
    case 3: MPI_Recv(&value, 1, MPI_INT, MPI_ANY_SOURCE, MPI_ANY_TAG, half, MPI_STATUS_IGNORE); break;
  }
}

static CALLER void collectives(int rank) {
  MPI_Comm pair;
  MPI_Comm_split(MPI_COMM_WORLD, rank / 2, rank, &pair);
  int value = 0, counts[4] = {1, 1, 1, 1}, displs[4] = {0, 1, 2, 3}, out[4];
  MPI_Request req;
  switch (rank) {
    case 0: MPI_Bcast(&value, 1, MPI_INT, 1, pair); break;
    case 1: MPI_Recv(&value, 1, MPI_INT, 0, 3, pair, MPI_STATUS_IGNORE); break;
    case 2:
      MPI_Ibarrier(pair, &req);
      MPI_Wait(&req, MPI_STATUS_IGNORE);
      break;
    case 3: MPI_Alltoallv(counts, counts, displs, MPI_INT, out, counts, displs, MPI_INT, MPI_COMM_WORLD); break;
  }
}

static CALLER void onesided(int rank) {
  int local = 0, value = 0, flag = 0;
  MPI_Win win;
  MPI_Win_create(&local, sizeof local, sizeof local, MPI_INFO_NULL, MPI_COMM_WORLD, &win);
  MPI_Request req;
  MPI_Comm dup;
  switch (rank) {
    case 0: MPI_Win_fence(0, win); break;
    case 1:
      MPI_Irecv(&value, 1, MPI_INT, 0, 11, MPI_COMM_WORLD, &req);
      while (!flag) MPI_Test(&req, &flag, MPI_STATUS_IGNORE);
      break;
    case 2: MPI_Comm_dup(MPI_COMM_WORLD, &dup); break;
    case 3: MPI_Finalize(); break;
  }
}

/* Rank 0 waits for rank 1, which comes after `seconds`; ranks 2 and 3 wait in MPI_Finalize. */
static CALLER void slow(int rank, double seconds) {
  int value = 0;
  if (rank == 0) MPI_Recv(&value, 1, MPI_INT, 1, 9, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  if (rank == 1) {
    usleep((useconds_t)(seconds * 1e6));
    MPI_Send(&value, 1, MPI_INT, 0, 9, MPI_COMM_WORLD);
  }
}

/* Under MPI_THREAD_MULTIPLE two threads of rank 0 wait, each for a rank of its own. */
static void* receive_from(void* peer) {
  int value = 0, from = *(int*)peer;
  MPI_Recv(&value, 1, MPI_INT, from, 20 + from, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  return NULL;
}

static CALLER void threads(int rank) {
  if (rank != 0) return;
  pthread_t t[2];
  int peers[2] = {1, 2};
  for (int i = 0; i < 2; ++i) pthread_create(&t[i], NULL, receive_from, &peers[i]);
  for (int i = 0; i < 2; ++i) pthread_join(t[i], NULL);
}

int main(int argc, char** argv) {
  const char* which = argc > 1 ? argv[1] : "";
  int provided = 0;
  if (strcmp(which, "threads") == 0)
    MPI_Init_thread(&argc, &argv, MPI_THREAD_MULTIPLE, &provided);
  else
    MPI_Init(&argc, &argv);
  int rank;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  if (strcmp(which, "p2p") == 0) p2p(rank);
  if (strcmp(which, "collectives") == 0) collectives(rank);
  if (strcmp(which, "onesided") == 0) onesided(rank);
  if (strcmp(which, "slow") == 0) slow(rank, argc > 2 ? atof(argv[2]) : 2.5);
  if (strcmp(which, "threads") == 0) threads(rank);
  MPI_Finalize();
  if (rank == 0) printf("mpi_hangs %s done\n", which);
  return 0;
}
