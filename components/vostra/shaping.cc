#include "shaping.h"

#include <charconv>
#include <cstdlib>
#include <cmath>
#include <string_view>

namespace vostra {

namespace {
std::optional<long> number(std::string_view text) {
  long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// "3,2(x2)" and node 2: the third node's count, 2.
std::optional<long> tasks_on_node(std::string_view list, long node) {
  while (!list.empty() && node >= 0) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    long repeat = 1;
    if (std::size_t paren = item.find("(x"); paren != std::string_view::npos) {
      if (item.back() != ')') return std::nullopt;
      auto r = number(item.substr(paren + 2, item.size() - paren - 3));
      if (!r || *r < 1) return std::nullopt;
      repeat = *r;
      item = item.substr(0, paren);
    }
    auto count = number(item);
    if (!count) return std::nullopt;
    if (node < repeat) return count;
    node -= repeat;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return std::nullopt;
}
}  // namespace

std::optional<int> world_rank(const std::function<std::optional<std::string>(const char*)>& env) {
  for (const char* name : {"OMPI_COMM_WORLD_RANK", "PMI_RANK", "PMI_ID", "MPI_RANKID", "SLURM_PROCID"})
    if (auto v = env(name); v && !v->empty()) return std::atoi(v->c_str());
  return std::nullopt;
}

std::optional<int> local_rank_count(const std::function<std::optional<std::string>(const char*)>& env) {
  std::optional<long> n;
  for (const char* name : {"OMPI_COMM_WORLD_LOCAL_SIZE", "MPI_LOCALNRANKS"}) {
    if (auto v = env(name)) n = number(*v);
    if (n) break;
  }
  if (!n)
    if (auto list = env("SLURM_STEP_TASKS_PER_NODE")) {
      auto node = env("SLURM_NODEID");
      n = tasks_on_node(*list, node ? number(*node).value_or(-1) : 0);
    }
  if (!n || *n < 1 || *n > 1 << 20) return std::nullopt;
  return static_cast<int>(*n);
}

Shape shape_for(int local_ranks) {
  int ranks = local_ranks < 1 ? 1 : local_ranks;
  // Two traces a period per rank (the activity record and room for one event) stay under the
  // ceiling; in tenths of a second, rounded up.
  double period = std::max(1.0, std::ceil(ranks * 2 * 10 / NODE_TRACES_PER_SECOND) / 10);
  int traces = static_cast<int>(std::floor(NODE_TRACES_PER_SECOND * period / ranks + 1e-9));
  return Shape{period, std::max(traces, 2)};
}

}  // namespace vostra
