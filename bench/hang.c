/* Two ranks that each wait to receive from the other, after printing when the wait begins
 * (CLOCK_MONOTONIC, ns), for bench/hang_report; also appended to the file HANG_BEGINS names, for
 * bench/hang_verdict, whose ranks run under debug servers. */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  int rank, value = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  printf("wait_begins %d %lld\n", rank, (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
  fflush(stdout);
  const char* begins = getenv("HANG_BEGINS");
  FILE* f = begins ? fopen(begins, "a") : NULL;
  if (f) {
    fprintf(f, "wait_begins %d %lld\n", rank, (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
    fclose(f);
  }
  MPI_Recv(&value, 1, MPI_INT, 1 - rank, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  MPI_Finalize();
  return 0;
}
