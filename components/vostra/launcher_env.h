// The launchers' variables that say who a rank is, in the one order the agent (rank_env) and the
// interception library (wrappers, shaping) both read them: the first variable of a row set to a
// non-empty value holds. Also Slurm's task list and a node's count in it. Header only; each side
// keeps its own error policy.
#pragma once

#include <cctype>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace launcher_env {

// Open MPI's, then the MPI_ variables (MPICH's Hydra and others), then Slurm's; the PMI variables
// come last: MPICH's launcher sets them (PMI_ID in place of PMI_RANK when its ranks connect to a
// port), and other launchers may set them beside their own.
inline constexpr const char* LOCAL_RANK[] = {"OMPI_COMM_WORLD_LOCAL_RANK", "MPI_LOCALRANKID", "SLURM_LOCALID",
                                             "PMI_LOCAL_RANK"};
inline constexpr const char* GLOBAL_RANK[] = {"OMPI_COMM_WORLD_RANK", "MPI_RANKID", "SLURM_PROCID", "PMI_RANK",
                                              "PMI_ID"};
// Ranks on this node: these, else the count of SLURM_TASKS_PER_NODE at SLURM_NODE_ID.
inline constexpr const char* LOCAL_RANK_COUNT[] = {"OMPI_COMM_WORLD_LOCAL_SIZE", "MPI_LOCALNRANKS"};
inline constexpr const char* SLURM_TASKS_PER_NODE = "SLURM_STEP_TASKS_PER_NODE";
inline constexpr const char* SLURM_NODE_ID = "SLURM_NODEID";
inline constexpr const char* GLOBAL_RANK_COUNT[] = {"OMPI_COMM_WORLD_SIZE", "MPI_NRANKS", "SLURM_NTASKS", "PMI_SIZE"};

// The name and value of the first variable of `row` that `env` (a name -> optional text) finds
// set and non-empty.
template <class Row, class Env>
std::optional<std::pair<const char*, std::string>> first_set(const Row& row, const Env& env) {
  for (const char* name : row) {
    std::optional<std::string> value = env(name);
    if (value && !value->empty()) return std::make_pair(name, std::move(*value));
  }
  return std::nullopt;
}

// ---- Slurm's task list: "3,2(x2)" is 3 tasks on the first node and 2 on each of the next two.

struct TaskRun {
  unsigned long long count;  // saturated at the type's maximum
  unsigned long long nodes;  // at least 1
};
struct TaskList {
  std::vector<TaskRun> runs;      // never empty
  unsigned long long nodes = 0;   // all runs together, saturated
};
struct TaskListError {
  enum Kind { NotAList, CountOutOfRange, ZeroRepeat } kind;
  std::string count;  // CountOutOfRange: the count as written
};

// Surrounding white space is ignored; anything else but counts and "(xN)" is NotAList; a count
// must be 1 to `max_count`. The first fault, in the order written, is the one named.
inline std::variant<TaskList, TaskListError> parse_task_list(std::string_view text, unsigned long long max_count) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  constexpr auto MAX = std::numeric_limits<unsigned long long>::max();
  auto digits = [](std::string_view& s) -> std::optional<std::pair<unsigned long long, std::string_view>> {
    std::size_t n = 0;
    unsigned long long v = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
      unsigned d = static_cast<unsigned>(s[n] - '0');
      v = v > (MAX - d) / 10 ? MAX : v * 10 + d;
      ++n;
    }
    if (n == 0) return std::nullopt;
    auto written = s.substr(0, n);
    s.remove_prefix(n);
    return std::make_pair(v, written);
  };
  TaskList list;
  if (text.empty() || text.back() == ',') return TaskListError{TaskListError::NotAList, {}};
  for (;;) {
    auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    auto count = digits(item);
    if (!count) return TaskListError{TaskListError::NotAList, {}};
    unsigned long long repeat = 1;
    if (!item.empty()) {
      if (!item.starts_with("(x")) return TaskListError{TaskListError::NotAList, {}};
      item.remove_prefix(2);
      auto r = digits(item);
      if (!r || item != ")") return TaskListError{TaskListError::NotAList, {}};
      repeat = r->first;
    }
    if (count->first < 1 || count->first > max_count)
      return TaskListError{TaskListError::CountOutOfRange, std::string(count->second)};
    if (repeat < 1) return TaskListError{TaskListError::ZeroRepeat, {}};
    list.runs.push_back({count->first, repeat});
    list.nodes = repeat > MAX - list.nodes ? MAX : list.nodes + repeat;
    if (comma == std::string_view::npos) return list;
    text.remove_prefix(comma + 1);
  }
}

// The count of node `index`, or none past the last node.
inline std::optional<unsigned long long> tasks_on_node(const TaskList& list, unsigned long long index) {
  for (const TaskRun& run : list.runs) {
    if (index < run.nodes) return run.count;
    index -= run.nodes;
  }
  return std::nullopt;
}

// Why a node's count can't be told: the list's own fault, a list of several nodes without a
// node id, a node id that isn't a decimal integer, or one that names no node of the list.
struct NodeTasksError {
  enum Kind { BadList, NoNodeId, NodeIdNotAnInteger, NoSuchNode } kind;
  TaskListError list{};  // BadList: the list's fault
};

// The count of the node at `node_id` (SLURM_NODEID: a decimal integer, white space and a sign
// allowed; absent or empty when the list names one node) in the task list `text`.
inline std::variant<unsigned long long, NodeTasksError> node_tasks(std::string_view text,
                                                                   const std::optional<std::string>& node_id,
                                                                   unsigned long long max_count) {
  auto parsed = parse_task_list(text, max_count);
  if (auto* error = std::get_if<TaskListError>(&parsed)) return NodeTasksError{NodeTasksError::BadList, *error};
  const TaskList& list = std::get<TaskList>(parsed);
  std::string_view id = node_id ? std::string_view(*node_id) : std::string_view();
  if (id.empty()) {
    if (list.nodes > 1) return NodeTasksError{NodeTasksError::NoNodeId};
    return list.runs.front().count;
  }
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.front()))) id.remove_prefix(1);
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.remove_suffix(1);
  bool negative = false;
  if (!id.empty() && (id.front() == '+' || id.front() == '-')) {
    negative = id.front() == '-';
    id.remove_prefix(1);
  }
  constexpr auto MAX = std::numeric_limits<unsigned long long>::max();
  unsigned long long index = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return NodeTasksError{NodeTasksError::NodeIdNotAnInteger};
    unsigned d = static_cast<unsigned>(c - '0');
    index = index > (MAX - d) / 10 ? MAX : index * 10 + d;
  }
  if (id.empty()) return NodeTasksError{NodeTasksError::NodeIdNotAnInteger};
  if (negative && index != 0) return NodeTasksError{NodeTasksError::NoSuchNode};
  auto count = tasks_on_node(list, index);
  if (!count) return NodeTasksError{NodeTasksError::NoSuchNode};
  return *count;
}

}  // namespace launcher_env
