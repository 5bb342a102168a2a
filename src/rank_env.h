// Who this rank is, from the launchers' variables (launcher_env.h holds their one table and
// order): its local and global rank, the rank counts, the masters among the ranks, and
// this node's count in Slurm's task list.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// A rank variable that holds text other than a decimal integer.
class RankVariableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::optional<std::string> get_env(const char* var);
std::optional<long> to_integer(const std::optional<std::string>& text);
std::optional<long> get_local_rank();
std::optional<long> get_global_rank();
std::optional<long> get_local_rank_count();
std::optional<long> get_global_rank_count();
bool is_master_rank(std::optional<long> rank);
bool is_local_master();
bool is_global_master();
// Global rank of this node's local rank 0 when ranks are placed in blocks; the global rank must be
// present. The agent finds its local master through the master's own word instead (node_master.h).
long get_local_master();
bool is_multi_rank();
bool is_multi_node();

// This node's count in a Slurm task list such as "3,2(x2)" (one count per node, "(xN)" repeating
// it), at node index `node_id` (SLURM_NODEID; may be absent when the list names one node).
// Throws RankVariableError naming the variable that can't be read.
long slurm_node_task_count(std::string_view tasks_per_node, const std::optional<std::string>& node_id);

