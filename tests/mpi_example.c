/* Example MPI job: a ping-pong in pairs, a sub-communicator per pair, collectives. */
#include <mpi.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  int rank, size;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  MPI_Comm pair;
  /* Rank / 2 groups ranks 0 and 1, then 2 and 3; with an odd size the last rank is alone. */
  MPI_Comm_split(MPI_COMM_WORLD, rank / 2, rank, &pair);
  /* With 5 ranks, rank 4 gets peer 5, fails peer < size and skips the ping-pong. */
  int peer = rank ^ 1;
  double value = rank;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 100 && peer < size; ++i) {
      /* Even ranks send first and odd ranks receive first, so the two blocking calls of a pair
         always match. */
      if (rank % 2 == 0) {
        MPI_Send(&value, 1, MPI_DOUBLE, peer, 7, MPI_COMM_WORLD);
        MPI_Recv(&value, 1, MPI_DOUBLE, peer, 7, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
      } else {
        MPI_Recv(&value, 1, MPI_DOUBLE, peer, 7, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        MPI_Send(&value, 1, MPI_DOUBLE, peer, 7, MPI_COMM_WORLD);
      }
    }
    double sum = 0;
    MPI_Allreduce(&value, &sum, 1, MPI_DOUBLE, MPI_SUM, pair);
    MPI_Barrier(MPI_COMM_WORLD);
    sleep(1);
  }
  MPI_Comm_free(&pair);
  if (rank == 0) printf("mpi_example done on %d ranks\n", size);
  MPI_Finalize();
  return 0;
}
