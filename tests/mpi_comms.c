/* Makes communicators in every way MPI has, on 4 ranks, so a test can check that each gets one
 * id on all its members: mpi_comms [datatype-null CALL]
 * With "datatype-null Send|Isend|Allgather" it instead passes MPI_DATATYPE_NULL to that call and
 * prints how many errors its communicator's error handler saw. */
#include <mpi.h>
#include <stdio.h>
#include <string.h>

static int handler_calls = 0;
static void count_call(MPI_Comm* comm, int* code, ...) {
  (void)comm;
  (void)code;
  ++handler_calls;
}

/* The error handler of the communicator sees one error: the user's call. */
static int datatype_null(const char* call) {
  int value = 0, all[4];
  MPI_Request req;
  MPI_Errhandler handler;
  MPI_Comm_create_errhandler(count_call, &handler);
  MPI_Comm_set_errhandler(MPI_COMM_WORLD, handler);
  if (strcmp(call, "Send") == 0) MPI_Send(&value, 1, MPI_DATATYPE_NULL, 0, 1, MPI_COMM_WORLD);
  if (strcmp(call, "Isend") == 0) MPI_Isend(&value, 1, MPI_DATATYPE_NULL, 0, 1, MPI_COMM_WORLD, &req);
  if (strcmp(call, "Allgather") == 0)
    MPI_Allgather(&value, 1, MPI_DATATYPE_NULL, all, 1, MPI_INT, MPI_COMM_WORLD);
  printf("errors reported: %d\n", handler_calls);
  MPI_Finalize();
  return 0;
}

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  if (argc > 2 && strcmp(argv[1], "datatype-null") == 0) return datatype_null(argv[2]);
  int rank, size;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  MPI_Group world_group;
  MPI_Comm_group(MPI_COMM_WORLD, &world_group);

  /* Ranks 2 and 3 get no communicator, yet the call counts on them too. */
  MPI_Comm low, parity, three, dup, dupi, idup, pair13, cart, row, graph, dist, adj, inter, merged, shared;
  MPI_Comm_split(MPI_COMM_WORLD, rank < 2 ? 0 : MPI_UNDEFINED, rank, &low);
  MPI_Comm_split(MPI_COMM_WORLD, rank % 2, rank, &parity);
  int first3[] = {0, 1, 2};
  MPI_Group g3;
  MPI_Group_incl(world_group, 3, first3, &g3);
  MPI_Comm_create(MPI_COMM_WORLD, g3, &three);
  MPI_Comm_dup(MPI_COMM_WORLD, &dup);
  MPI_Comm_dup_with_info(parity, MPI_INFO_NULL, &dupi);
  MPI_Request req;
  MPI_Comm_idup(MPI_COMM_WORLD, &idup, &req);
  MPI_Wait(&req, MPI_STATUS_IGNORE);
  if (rank == 1 || rank == 3) {
    int odd[] = {1, 3};
    MPI_Group g13;
    MPI_Group_incl(world_group, 2, odd, &g13);
    MPI_Comm_create_group(MPI_COMM_WORLD, g13, 5, &pair13);
    MPI_Group_free(&g13);
  }
  int dims[2] = {2, 2}, periods[2] = {0, 0}, keep[2] = {0, 1};
  MPI_Cart_create(MPI_COMM_WORLD, 2, dims, periods, 0, &cart);
  MPI_Cart_sub(cart, keep, &row);
  int index[] = {1, 2, 3, 4}, edges[] = {1, 0, 3, 2};
  MPI_Graph_create(MPI_COMM_WORLD, 4, index, edges, 0, &graph);
  int next = (rank + 1) % size, prev = (rank + size - 1) % size;
  MPI_Dist_graph_create_adjacent(MPI_COMM_WORLD, 1, &prev, MPI_UNWEIGHTED, 1, &next, MPI_UNWEIGHTED, MPI_INFO_NULL, 0,
                                 &adj);
  int one = 1;
  dist = MPI_COMM_NULL;
#ifndef OPEN_MPI
  /* Open MPI 4.1's MPI_Dist_graph_create hung here about once in fifteen runs, with or without
   * the interception library. */
  MPI_Dist_graph_create(MPI_COMM_WORLD, 1, &rank, &one, &next, MPI_UNWEIGHTED, MPI_INFO_NULL, 0, &dist);
#else
  (void)one;
#endif
  /* Evens and odds, each through its own parity communicator, meet in an intercommunicator. */
  MPI_Intercomm_create(parity, 0, MPI_COMM_WORLD, rank % 2 == 0 ? 1 : 0, 9, &inter);
  MPI_Intercomm_merge(inter, rank % 2, &merged);
  MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, rank, MPI_INFO_NULL, &shared);
  /* The n-th child of a parent after all of the above still has one id. */
  MPI_Comm last;
  MPI_Comm_dup(parity, &last);
  MPI_Barrier(last);

  MPI_Comm* made[] = {&low, &parity, &three, &dup, &dupi, &idup, &pair13, &cart, &row, &graph, &dist, &adj,
                      &inter, &merged, &shared, &last};
  for (unsigned i = 0; i < sizeof made / sizeof made[0]; ++i)
    if (!(made[i] == &pair13 && rank % 2 == 0) && *made[i] != MPI_COMM_NULL) MPI_Comm_free(made[i]);
  MPI_Group_free(&g3);
  MPI_Group_free(&world_group);
  if (rank == 0) printf("mpi_comms done on %d ranks\n", size);
  MPI_Finalize();
  return 0;
}
