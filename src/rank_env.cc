/*
 * Reads rank numbers and counts from environment variables, trying each row of launcher_env in
 * order through read_rank, which turns the first set value into a RankReading holding either an
 * integer in range or a message naming the variable. Local and global ranks pass through
 * rank_or_end, so an unreadable one throws FatalError, while counts come back with their reason
 * for the caller to weigh. The local rank count falls back to Slurm's task list when no variable
 * of its row is set, and slurm_node_task_count turns each error of launcher_env::node_tasks into
 * text.
 */
#include "rank_env.h"

#include "fatal_error.h"
#include "input_checks.h"
#include "launcher_env.h"
#include "text.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <variant>

std::optional<std::string> get_env(const char* var) {
  const char* value = std::getenv(var);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<long> to_integer(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = trim(*text);
  // The view drops one leading sign, and begin points at the same spot in t, so from_chars parses
  // digits only and the sign is applied at the end.
  std::string_view digits = t;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  long value = 0;
  const char* begin = t.data() + (t.size() - digits.size());
  auto [ptr, ec] = std::from_chars(begin, t.data() + t.size(), value);
  // Rejects an empty digit run (for "" or a lone "+"), digits failing
  // check_param_is_natural_integer, and trailing text that stops from_chars before the end. On
  // overflow from_chars still consumes every digit, so ptr reaches the end and the value is
  // saturated next.
  if (digits.empty() || !check_param_is_natural_integer(digits) || ptr != t.data() + t.size()) return std::nullopt;
  // Too large for any use: saturate, so the range checks say so.
  if (ec == std::errc::result_out_of_range) value = std::numeric_limits<long>::max();
  // For " -12 ": trimmed to "-12", digits "12", value 12, result -12. A saturated value negates to
  // -LONG_MAX, which still fits.
  return t.front() == '-' ? -value : value;
}

namespace {
std::string holds(const char* var, const std::string& value) {
  return std::string("rank variable ") + var + " holds \"" + value + "\", ";
}

// The first non-empty variable of `row`, as an integer from `lo` to `hi`, or why it isn't one.
template <class Row>
RankReading read_rank(const Row& row, long lo, long hi) {
  // first_set yields the variable and its value for the first variable of the row that is set.
  auto found = launcher_env::first_set(row, [](const char* var) { return get_env(var); });
  // No variable set: both members empty, so callers treat the rank or count as absent rather than
  // unreadable.
  if (!found) return {};
  const auto& [var, value] = *found;
  auto number = to_integer(value);
  if (!number) return {std::nullopt, holds(var, value) + "which is not a decimal integer"};
  // The bounds are inclusive; counts pass lo 1, so a count of zero is out of range.
  if (*number < lo || *number > hi)
    return {std::nullopt, holds(var, value) + "which is out of range (" + std::to_string(lo) + " to " +
                              std::to_string(hi) + ")"};
  return {number, std::nullopt};
}

// This rank can't go on on a rank it can't read: it would take another rank's place.
std::optional<long> rank_or_end(const RankReading& reading) {
  // Throws instead of returning none, so a bad value is never read as no rank at all, which
  // is_master_rank would count as a master.
  if (reading.unreadable) throw FatalError(*reading.unreadable);
  return reading.value;
}

// Ranks are capped at the largest int32_t value.
constexpr long MAX_RANK = std::numeric_limits<int32_t>::max();
// The last local rank whose 40 debug-server ports are all valid TCP ports.
constexpr long MAX_LOCAL_RANK = (65535 - 10000 - 39) / 40;
}  // namespace

// MAX_LOCAL_RANK is (65535 - 10000 - 39) / 40 = 1387 by integer division: 10000 + 40 * 1387 + 39 =
// 65519 fits in 65535, while 1388 would reach 65559.
std::optional<long> get_local_rank() { return rank_or_end(read_rank(launcher_env::LOCAL_RANK, 0, MAX_LOCAL_RANK)); }
std::optional<long> get_global_rank() { return rank_or_end(read_rank(launcher_env::GLOBAL_RANK, 0, MAX_RANK)); }
RankReading get_local_rank_count() {
  auto reading = read_rank(launcher_env::LOCAL_RANK_COUNT, 1, MAX_RANK);
  // An unreadable count variable is returned as it is; only when no variable of the row is set
  // does the Slurm list decide.
  if (reading.value || reading.unreadable) return reading;
  auto tasks = get_env(launcher_env::SLURM_TASKS_PER_NODE);
  // No Slurm task list, or an empty one: the count is simply absent.
  if (!tasks || tasks->empty()) return {};
  return slurm_node_task_count(*tasks, get_env(launcher_env::SLURM_NODE_ID));
}
RankReading get_global_rank_count() { return read_rank(launcher_env::GLOBAL_RANK_COUNT, 1, MAX_RANK); }

// No rank at all means a single-rank run, which is its own master.
bool is_master_rank(std::optional<long> rank) { return !rank || *rank == 0; }
bool is_local_master() { return is_master_rank(get_local_rank()); }
bool is_global_master() { return is_master_rank(get_global_rank()); }

std::optional<long> get_local_master() {
  auto global = get_global_rank();
  if (!global) return std::nullopt;
  // With ranks placed in blocks, global rank 13 at local rank 5 gives 8; a missing local rank
  // counts as 0.
  return *global - get_local_rank().value_or(0);
}

bool is_multi_rank() { return get_local_rank().has_value(); }
// Absent or unreadable counts are both empty and compare equal, so with no count variables this
// reads as one node; a local count without a global one reads as several nodes. Local 4 of global
// 8 gives true.
bool is_multi_node() { return get_local_rank_count().value != get_global_rank_count().value; }

RankReading slurm_node_task_count(std::string_view tasks_per_node, const std::optional<std::string>& node_id) {
  using launcher_env::NodeTasksError;
  using launcher_env::TaskListError;
  const std::string list(tasks_per_node);
  // node_tasks rejects any count above MAX_RANK, so the cast below to long can't overflow.
  auto tasks = launcher_env::node_tasks(list, node_id, static_cast<unsigned long long>(MAX_RANK));
  if (auto* count = std::get_if<unsigned long long>(&tasks)) return {static_cast<long>(*count), std::nullopt};
  const auto& error = std::get<NodeTasksError>(tasks);
  const std::string list_holds = holds(launcher_env::SLURM_TASKS_PER_NODE, list);
  // An unset node id is quoted as "" in the message.
  const std::string id_holds = holds(launcher_env::SLURM_NODE_ID, node_id.value_or(""));
  std::string reason;
  switch (error.kind) {
    case NodeTasksError::BadList:
      // The list's own error picks the wording: a count out of range quotes the offending count, a
      // zero repeat says so, and anything else gets a sample of the expected form.
      if (error.list.kind == TaskListError::CountOutOfRange)
        reason = list_holds + "whose count " + error.list.count + " is out of range (1 to " + std::to_string(MAX_RANK) + ")";
      else if (error.list.kind == TaskListError::ZeroRepeat)
        reason = list_holds + "which repeats a count zero times";
      else
        reason = list_holds + "which is not a list of task counts such as \"3,2(x2)\"";
      break;
    case NodeTasksError::NoNodeId:
      reason = list_holds + "a count for each of several nodes, and SLURM_NODEID is not set";
      break;
    case NodeTasksError::NodeIdNotAnInteger:
      reason = id_holds + "which is not a decimal integer";
      break;
    case NodeTasksError::NoSuchNode:
      // The node index parsed but lies beyond the nodes the list describes.
      reason = id_holds + "which is no node of " + launcher_env::SLURM_TASKS_PER_NODE + " \"" + list + "\"";
      break;
  }
  return {std::nullopt, reason};
}
