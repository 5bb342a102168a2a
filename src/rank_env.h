// Who this rank is, from the launchers' variables (launcher_env.h holds their one table and
// order): its local and global rank, the rank counts, the masters among the ranks, and
// this node's count in Slurm's task list.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// A rank variable's value: none when no variable of its row is set, or when the one set can't be
// read, and then `unreadable` names the variable and says why.
struct RankReading {
  std::optional<long> value;
  std::optional<std::string> unreadable;
};

std::optional<std::string> get_env(const char* var);
// A decimal integer with an optional sign and surrounding blanks; none for other text.
std::optional<long> to_integer(const std::optional<std::string>& text);
// This rank's local and global rank. A variable set to what isn't a rank in range ends the
// process (FatalError naming it): this rank would take another's place.
std::optional<long> get_local_rank();
std::optional<long> get_global_rank();
// The counts only serve judgements this rank can do without: their callers say what is lost.
RankReading get_local_rank_count();
RankReading get_global_rank_count();
bool is_master_rank(std::optional<long> rank);
bool is_local_master();
bool is_global_master();
// Global rank of this node's local rank 0 when ranks are placed in blocks; none without a global
// rank. The agent finds its local master through the master's own word instead (node_master.h).
std::optional<long> get_local_master();
bool is_multi_rank();
bool is_multi_node();

// This node's count in a Slurm task list such as "3,2(x2)" (one count per node, "(xN)" repeating
// it), at node index `node_id` (SLURM_NODEID; may be absent when the list names one node); or
// which variable can't be read and why.
RankReading slurm_node_task_count(std::string_view tasks_per_node, const std::optional<std::string>& node_id);
