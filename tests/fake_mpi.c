/* An MPI library of no family the interception library knows: MPI_Init and MPI_Finalize only.
 * fake_mpi_app, linked against it, calls both and says so. */
#include <stdio.h>

#ifdef FAKE_MPI_LIBRARY
int PMPI_Init(int* argc, char*** argv) {
  (void)argc;
  (void)argv;
  return 0;
}
int MPI_Init(int* argc, char*** argv) { return PMPI_Init(argc, argv); }
int PMPI_Finalize(void) { return 0; }
int MPI_Finalize(void) { return PMPI_Finalize(); }
#else
int MPI_Init(int* argc, char*** argv);
int MPI_Finalize(void);
int main(int argc, char** argv) {
  int a = MPI_Init(&argc, &argv), b = MPI_Finalize();
  printf("fake MPI: %d %d\n", a, b);
  return 0;
}
#endif
