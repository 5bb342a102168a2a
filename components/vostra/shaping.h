// How much the interception library of one rank may send so that its node stays under the local
// master's ceiling of traces a second: the node's rank count from the launcher, the period of the
// activity record, and the traces a period may carry; also the rank itself as the launcher names it.
// Pure arithmetic over an environment lookup; the wrappers and sender call it.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vostra {

// What a node's ranks send together, at most: the local master's pool holds 100 traces between its
// drains, about a second apart, and a drain may come late.
constexpr double NODE_TRACES_PER_SECOND = 64;

// This rank's world rank as the launcher gives it (launcher_env.h, the agent's order), for the
// records sent before MPI_Init returns; none when unset or not a rank.
std::optional<int> world_rank(const std::function<std::optional<std::string>(const char*)>& env);

// Ranks on this node, from OMPI_COMM_WORLD_LOCAL_SIZE, MPI_LOCALNRANKS, or SLURM_STEP_TASKS_PER_NODE
// ("2(x3)", "3,2(x2)": counts per node) at SLURM_NODEID; `env` returns a variable or nothing.
std::optional<int> local_rank_count(const std::function<std::optional<std::string>(const char*)>& env);

struct Shape {
  double period_s;        // of the activity record: 1 s up to 32 ranks, longer beyond
  int traces_per_period;  // the activity record and event traces together, at least 2
};
Shape shape_for(int local_ranks);

}  // namespace vostra
