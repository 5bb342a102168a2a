// The interception library's share of its node's ceiling: rank counts from the launcher's
// variables and the period and traces each rank may use.
#include "shaping.h"

#include "launcher_env.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using Vars = std::map<std::string, std::string>;

auto lookup(const Vars& vars) {
  return [&vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::optional<int> count(const Vars& vars) { return vostra::local_rank_count(lookup(vars)); }

// The library names a rank as the agent does, under a launcher that sets several rows' variables.
TEST(Shaping, WorldRankInTheAgentsOrder) {
  const std::vector<std::pair<Vars, std::optional<int>>> cases = {
      {{{"SLURM_PROCID", "2"}, {"PMI_RANK", "7"}}, 2},
      {{{"MPI_RANKID", "3"}, {"PMI_ID", "9"}}, 3},
      {{{"OMPI_COMM_WORLD_RANK", ""}, {"MPI_RANKID", "3"}}, 3},
      {{{"PMI_RANK", ""}, {"PMI_ID", "1"}}, 1},
      {{{"OMPI_COMM_WORLD_RANK", "5"}, {"SLURM_PROCID", "2"}}, 5},
      {{}, std::nullopt},
  };
  for (auto& [vars, rank] : cases) {
    EXPECT_EQ(vostra::world_rank(lookup(vars)), rank) << testing::PrintToString(vars);
    // The agent's reading of the same variables.
    auto agent = launcher_env::first_set(launcher_env::GLOBAL_RANK, lookup(vars));
    EXPECT_EQ(agent ? std::optional<int>(std::stoi(agent->second)) : std::nullopt, rank);
  }
}

TEST(Shaping, LocalRankCountFromEveryLauncher) {
  EXPECT_EQ(count({{"OMPI_COMM_WORLD_LOCAL_SIZE", "16"}}), 16);
  EXPECT_EQ(count({{"MPI_LOCALNRANKS", "4"}}), 4);
  EXPECT_EQ(count({{"OMPI_COMM_WORLD_LOCAL_SIZE", "8"}, {"MPI_LOCALNRANKS", "4"}}), 8);
  EXPECT_EQ(count({{"SLURM_STEP_TASKS_PER_NODE", "2(x3)"}, {"SLURM_NODEID", "2"}}), 2);
  EXPECT_EQ(count({{"SLURM_STEP_TASKS_PER_NODE", "3,2(x2)"}, {"SLURM_NODEID", "0"}}), 3);
  EXPECT_EQ(count({{"SLURM_STEP_TASKS_PER_NODE", "3,2(x2)"}, {"SLURM_NODEID", "2"}}), 2);
  EXPECT_EQ(count({{"SLURM_STEP_TASKS_PER_NODE", "64"}}), 64);
  EXPECT_EQ(count({{"SLURM_STEP_TASKS_PER_NODE", "3,2(x2)"}, {"SLURM_NODEID", "3"}}), std::nullopt);
  EXPECT_EQ(count({{"SLURM_STEP_TASKS_PER_NODE", "2(x"}}), std::nullopt);
  // The agent's parser: a list that is malformed anywhere gives no count, on any node.
  EXPECT_EQ(count({{"SLURM_STEP_TASKS_PER_NODE", "3,junk"}, {"SLURM_NODEID", "0"}}), std::nullopt);
  EXPECT_EQ(count({{"SLURM_STEP_TASKS_PER_NODE", " 2(x3) "}, {"SLURM_NODEID", "1"}}), 2);
  // The node is the one SLURM_NODEID names, read as the agent reads it: without it, a list of
  // several nodes says nothing of this one.
  EXPECT_EQ(count({{"SLURM_STEP_TASKS_PER_NODE", "3,2(x2)"}}), std::nullopt);
  EXPECT_EQ(count({{"SLURM_STEP_TASKS_PER_NODE", "3,2(x2)"}, {"SLURM_NODEID", ""}}), std::nullopt);
  EXPECT_EQ(count({{"SLURM_STEP_TASKS_PER_NODE", "3,2(x2)"}, {"SLURM_NODEID", " 1 "}}), 2);
  EXPECT_EQ(count({{"SLURM_STEP_TASKS_PER_NODE", "1(x1)"}, {"SLURM_NODEID", ""}}), 1);
  EXPECT_EQ(count({{"OMPI_COMM_WORLD_LOCAL_SIZE", "x"}}), std::nullopt);
  EXPECT_EQ(count({{"OMPI_COMM_WORLD_LOCAL_SIZE", "0"}}), std::nullopt);
  EXPECT_EQ(count({}), std::nullopt);
}

TEST(Shaping, ANodeStaysUnderItsCeilingAndSmallNodesReportEverySecond) {
  const std::vector<std::tuple<int, double, int>> cases = {
      {1, 1.0, 64}, {4, 1.0, 16}, {16, 1.0, 4}, {32, 1.0, 2}, {40, 1.3, 2}, {64, 2.0, 2}, {100, 3.2, 2}, {256, 8.0, 2}};
  for (auto& [ranks, period, traces] : cases) {
    vostra::Shape s = vostra::shape_for(ranks);
    EXPECT_DOUBLE_EQ(s.period_s, period) << ranks;
    EXPECT_EQ(s.traces_per_period, traces) << ranks;
    EXPECT_LE(ranks * s.traces_per_period / s.period_s, vostra::NODE_TRACES_PER_SECOND + 1e-9) << ranks;
  }
  for (int ranks = 1; ranks <= 256; ++ranks) {
    vostra::Shape s = vostra::shape_for(ranks);
    EXPECT_LE(ranks * s.traces_per_period / s.period_s, vostra::NODE_TRACES_PER_SECOND + 1e-9) << ranks;
    EXPECT_GE(s.traces_per_period, 2);
  }
}

}  // namespace
