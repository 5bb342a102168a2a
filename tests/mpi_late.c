/* MPI loaded late, as Python's mpi4py loads it: mpi_late dlopens libmpi_late_user.so (linked
 * against MPI) with RTLD_LOCAL and runs its MPI calls. */
#include <dlfcn.h>
#include <stdio.h>

#ifdef MPI_LATE_USER
#include <mpi.h>
int mpi_late_run(void) {
  MPI_Init(NULL, NULL);
  int rank;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm dup;
  MPI_Comm_dup(MPI_COMM_WORLD, &dup);
  MPI_Barrier(dup);
  MPI_Comm_free(&dup);
  MPI_Finalize();
  return rank;
}
#else
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  void* user = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!user) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  int (*run)(void) = (int (*)(void))dlsym(user, "mpi_late_run");
  printf("mpi_late rank %d done\n", run());
  return 0;
}
#endif
