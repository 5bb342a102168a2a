/*
 * Checks how the rank environment is read: each rank or count comes from a row of launcher
 * variables tried in order, the first non-empty one winning, and is parsed as a decimal integer
 * within a range. A rank that can't be read throws a FatalError naming the variable and its text.
 * A count that can't be read comes back as a RankReading with no value and the message in
 * unreadable. The SLURM tasks-per-node list is decoded against the node index, and the master and
 * multi-node tests are derived from these values.
 */
#include "rank_env.h"

#include "fatal_error.h"
#include "rank_env_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

using namespace testing_support;

namespace {

TEST_F(RankEnv, FirstNonEmptyVariableOfEachRowWins) {
  // Each case sets only vars, then checks both ranks and both master tests. An absent rank reads
  // as nullopt and still counts as master, as the first case shows.
  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<long> global, local;
    bool local_master, global_master;
  };
  // An empty variable is skipped, so MPI_RANKID gives 3: with no local rank the process is its
  // node's master, but at rank 3 not the global one. Spaces around a number and a leading plus are
  // accepted.
  const std::vector<Case> cases = {
      {{}, std::nullopt, std::nullopt, true, true},
      {{{"OMPI_COMM_WORLD_RANK", ""}, {"MPI_RANKID", "3"}}, 3, std::nullopt, true, false},
      {{{"SLURM_PROCID", "7"}, {"SLURM_LOCALID", "1"}}, 7, 1, false, false},
      {{{"OMPI_COMM_WORLD_RANK", "0"}, {"MPI_RANKID", "5"}, {"OMPI_COMM_WORLD_LOCAL_RANK", "0"}}, 0, 0, true, true},
      {{{"MPI_RANKID", " 4 "}, {"MPI_LOCALRANKID", "+2"}}, 4, 2, false, false},
      // MPICH's launcher, and its port mode, where the rank is PMI_ID.
      {{{"PMI_RANK", "6"}, {"MPI_LOCALRANKID", "2"}, {"PMI_ID", "9"}}, 6, 2, false, false},
      {{{"PMI_ID", "5"}}, 5, std::nullopt, true, false},
      {{{"PMI_RANK", ""}, {"PMI_ID", "1"}, {"PMI_LOCAL_RANK", "1"}}, 1, 1, false, false},
      // The PMI variables come after every other one.
      {{{"SLURM_PROCID", "2"}, {"PMI_RANK", "7"}, {"SLURM_LOCALID", "0"}, {"PMI_LOCAL_RANK", "3"}}, 2, 0, true, false},
  };
  // set clears every variable first, so no case inherits the one before.
  for (auto& c : cases) {
    set(c.vars);
    EXPECT_EQ(get_global_rank(), c.global);
    EXPECT_EQ(get_local_rank(), c.local);
    EXPECT_EQ(is_local_master(), c.local_master);
    EXPECT_EQ(is_global_master(), c.global_master);
  }
}

TEST_F(RankEnv, LocalMasterAndCounts) {
  set({{"OMPI_COMM_WORLD_RANK", "13"}, {"OMPI_COMM_WORLD_LOCAL_RANK", "5"}, {"OMPI_COMM_WORLD_LOCAL_SIZE", "8"},
       {"OMPI_COMM_WORLD_SIZE", "16"}});
  // Global rank 13 minus local rank 5 gives 8, the global rank of local rank 0 on this node. A
  // world of 16 over 8 per node spans several nodes.
  EXPECT_EQ(get_local_master(), 8);
  EXPECT_TRUE(is_multi_rank());
  EXPECT_TRUE(is_multi_node());
  set({{"SLURM_PROCID", "2"}, {"SLURM_STEP_TASKS_PER_NODE", "4"}, {"SLURM_NTASKS", "4"}});
  EXPECT_EQ(get_local_master(), 2);  // an absent local rank counts as 0
  EXPECT_FALSE(is_multi_rank());
  EXPECT_FALSE(is_multi_node());
  set({{"PMI_RANK", "3"}, {"PMI_SIZE", "4"}, {"MPI_LOCALRANKID", "3"}, {"MPI_LOCALNRANKS", "4"}});
  // PMI_RANK 3 with local rank 3 gives a local master of 3 - 3 = 0, and 4 ranks per node out of 4
  // make one node.
  EXPECT_EQ(get_global_rank_count().value, 4);
  EXPECT_EQ(get_local_master(), 0);
  EXPECT_FALSE(is_multi_node());
  set({{"OMPI_COMM_WORLD_SIZE", "8"}, {"PMI_SIZE", "4"}});
  // OMPI_COMM_WORLD_SIZE stands before PMI_SIZE in the count row, so 8 wins.
  EXPECT_EQ(get_global_rank_count().value, 8);
  set({});
  // With no rank at all there is no local master to derive.
  EXPECT_EQ(get_local_master(), std::nullopt);
}

TEST_F(RankEnv, TextThatIsNotAnIntegerNamesTheVariable) {
  // Each text is rejected whole: letters, fractions, exponents, doubled signs and inner spaces all
  // fail, unlike the surrounding spaces and plus accepted above.
  for (const char* bad : {"x", "3.0", "1e3", "--1", "1 2"}) {
    set({{"MPI_RANKID", bad}});
    try {
      get_global_rank();
      ADD_FAILURE() << bad;
    } catch (const FatalError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("rank variable MPI_RANKID holds \"") + bad + "\", which is not a decimal integer");
    }
  }
}

// The list gives per-node counts, with c(xn) repeating c for n nodes. So "3,2(x2)" is 3, 2, 2 for
// nodes 0 to 2, and " 2(x3),1 " gives node 3 a count of 1. A single count serves with no node
// index or an empty one.
TEST(RankCounts, SlurmTasksPerNodeWithTheNodeIndex) {
  struct Case {
    std::string list;
    std::optional<std::string> node;
    long count;
  };
  const std::vector<Case> cases = {
      {"4", std::nullopt, 4}, {"4", "0", 4},     {"2(x2)", "1", 2},   {"3,2(x2)", "0", 3},
      {"3,2(x2)", "2", 2},    {"2,1", "1", 1},   {" 2(x3),1 ", "3", 1}, {"1(x1)", "", 1},
  };
  for (auto& c : cases) EXPECT_EQ(slurm_node_task_count(c.list, c.node).value, c.count) << c.list << " " << c.node.value_or("-");

  struct Bad {
    std::string list;
    std::optional<std::string> node;
    std::string message;
  };
  const std::string var = "rank variable SLURM_STEP_TASKS_PER_NODE holds ";
  const std::vector<Bad> bad = {
      {"2(x2)", std::nullopt, var + "\"2(x2)\", a count for each of several nodes, and SLURM_NODEID is not set"},
      {"2(x", "0", var + "\"2(x\", which is not a list of task counts such as \"3,2(x2)\""},
      {"2,,1", "0", var + "\"2,,1\", which is not a list of task counts such as \"3,2(x2)\""},
      {"2,", "0", var + "\"2,\", which is not a list of task counts such as \"3,2(x2)\""},
      {"-2", "0", var + "\"-2\", which is not a list of task counts such as \"3,2(x2)\""},
      {"0,2", "1", var + "\"0,2\", whose count 0 is out of range (1 to 2147483647)"},
      {"99999999999", "0", var + "\"99999999999\", whose count 99999999999 is out of range (1 to 2147483647)"},
      {"2(x0)", "0", var + "\"2(x0)\", which repeats a count zero times"},
      {"3,2(x2)", "3", "rank variable SLURM_NODEID holds \"3\", which is no node of SLURM_STEP_TASKS_PER_NODE \"3,2(x2)\""},
      {"4", "x", "rank variable SLURM_NODEID holds \"x\", which is not a decimal integer"},
  };
  // Bad input doesn't throw: the reading has no value, and its message names the variable, the
  // text and what is wrong.
  for (auto& c : bad) {
    const RankReading reading = slurm_node_task_count(c.list, c.node);
    EXPECT_EQ(reading.value, std::nullopt) << c.list;
    EXPECT_EQ(reading.unreadable, c.message);
  }
}

TEST_F(RankEnv, LocalCountIsReadOnlyWhereItIsUsed) {
  set({{"SLURM_PROCID", "5"}, {"SLURM_LOCALID", "1"}, {"SLURM_STEP_TASKS_PER_NODE", "3,2(x2)"}, {"SLURM_NODEID", "1"}});
  // Node 1 of "3,2(x2)" runs 2 tasks.
  EXPECT_EQ(get_local_rank_count().value, 2);
  set({{"OMPI_COMM_WORLD_LOCAL_SIZE", "3"}, {"SLURM_STEP_TASKS_PER_NODE", "2(x2)"}});
  EXPECT_EQ(get_local_rank_count().value, 3) << "the first variable of the row wins";
  // A list it can't read costs nothing until the count is asked for.
  set({{"SLURM_PROCID", "5"}, {"SLURM_LOCALID", "1"}, {"SLURM_STEP_TASKS_PER_NODE", "many"}});
  EXPECT_EQ(get_global_rank(), 5);
  EXPECT_FALSE(is_local_master());
  // The rank reads above still work; only the count is unknown, with unreadable set.
  EXPECT_EQ(get_local_rank_count().value, std::nullopt);
  EXPECT_TRUE(get_local_rank_count().unreadable);
}

TEST_F(RankEnv, OutOfRangeValuesAreErrorsLikeText) {
  struct Case {
    std::string var, value, message;
  };
  const std::vector<Case> cases = {
      {"OMPI_COMM_WORLD_LOCAL_RANK", "2000", "rank variable OMPI_COMM_WORLD_LOCAL_RANK holds \"2000\", which is out of range (0 to 1387)"},
      {"OMPI_COMM_WORLD_LOCAL_RANK", "-1", "rank variable OMPI_COMM_WORLD_LOCAL_RANK holds \"-1\", which is out of range (0 to 1387)"},
      {"MPI_RANKID", "-3", "rank variable MPI_RANKID holds \"-3\", which is out of range (0 to 2147483647)"},
      {"MPI_RANKID", "99999999999999999999", "rank variable MPI_RANKID holds \"99999999999999999999\", which is out of range (0 to 2147483647)"},
      {"OMPI_COMM_WORLD_SIZE", "0", "rank variable OMPI_COMM_WORLD_SIZE holds \"0\", which is out of range (1 to 2147483647)"},
      {"PMI_LOCAL_RANK", "1388", "rank variable PMI_LOCAL_RANK holds \"1388\", which is out of range (0 to 1387)"},
      {"PMI_RANK", "-1", "rank variable PMI_RANK holds \"-1\", which is out of range (0 to 2147483647)"},
      {"PMI_ID", "1e3", "rank variable PMI_ID holds \"1e3\", which is not a decimal integer"},
      {"PMI_SIZE", "0", "rank variable PMI_SIZE holds \"0\", which is out of range (1 to 2147483647)"},
  };
  // A rank this process can't read ends it; a count that can't be read is only unknown.
  auto unreadable = []() -> std::optional<std::string> {
    // The rank reads run first and throw. Only if both pass is the global count read, and its
    // failure is returned as text.
    try {
      (void)get_local_rank();
      (void)get_global_rank();
    } catch (const FatalError& e) {
      return e.what();
    }
    return get_global_rank_count().unreadable;
  };
  for (auto& c : cases) {
    set({{c.var, c.value}});
    EXPECT_EQ(unreadable(), c.message) << c.var << "=" << c.value;
  }
  set({{"OMPI_COMM_WORLD_LOCAL_RANK", "1387"}, {"MPI_RANKID", "2147483647"}});
  // The top of each range is still accepted.
  EXPECT_EQ(get_local_rank(), 1387);
  EXPECT_EQ(get_global_rank(), 2147483647);
}

}  // namespace
