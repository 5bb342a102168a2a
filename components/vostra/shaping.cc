/*
 * Reads the launcher's variables through the caller's `env` function to get this rank's world rank
 * and the node's rank count, then turns that count into the activity period and the traces each
 * period may carry. Nothing here reads the environment directly.
 */
#include "shaping.h"

#include "launcher_env.h"

#include <charconv>
#include <limits>
#include <cmath>
#include <string_view>

namespace vostra {

namespace {
// Accepts only a text that is a whole decimal number; an empty text, a sign alone or trailing
// characters give nothing.
std::optional<long> number(std::string_view text) {
  long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}
}  // namespace

std::optional<int> world_rank(const std::function<std::optional<std::string>(const char*)>& env) {
  auto found = launcher_env::first_set(launcher_env::GLOBAL_RANK, env);
  if (!found) return std::nullopt;
  auto rank = number(found->second);
  if (!rank || *rank < 0 || *rank > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(*rank);
}

std::optional<int> local_rank_count(const std::function<std::optional<std::string>(const char*)>& env) {
  constexpr long MAX = 1 << 20;
  std::optional<long> n;
  // The first variable that is set and parses wins; one set to something unparsable is passed over
  // for the next.
  for (const char* name : launcher_env::LOCAL_RANK_COUNT) {
    if (auto v = env(name)) n = number(*v);
    if (n) break;
  }
  if (!n)
    if (auto list = env(launcher_env::SLURM_TASKS_PER_NODE)) {
      auto tasks = launcher_env::node_tasks(*list, env(launcher_env::SLURM_NODE_ID), MAX);
      if (auto* count = std::get_if<unsigned long long>(&tasks)) n = static_cast<long>(*count);
    }
  // Counts outside 1..MAX give nothing rather than a clamped value, whichever source they came
  // from.
  if (!n || *n < 1 || *n > MAX) return std::nullopt;
  return static_cast<int>(*n);
}

Shape shape_for(int local_ranks) {
  int ranks = local_ranks < 1 ? 1 : local_ranks;
  // Two traces a period per rank (the activity record and room for one event) stay under the
  // ceiling; in tenths of a second, rounded up.
  double period = std::max(1.0, std::ceil(ranks * 2 * 10 / NODE_TRACES_PER_SECOND) / 10);
  // With 64 a second: for 32 ranks, period = ceil(640/64)/10 = 1.0 and traces = 2; for 40 ranks,
  // period = ceil(12.5)/10 = 1.3 and traces = floor(64*1.3/40) = 2; for 1 rank, period rises to
  // 1.0 and traces = 64. The 1e-9 keeps a product such as 83.9999… from losing a trace to
  // rounding.
  int traces = static_cast<int>(std::floor(NODE_TRACES_PER_SECOND * period / ranks + 1e-9));
  return Shape{period, std::max(traces, 2)};
}

}  // namespace vostra
