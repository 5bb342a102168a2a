#include "job_key.h"

#include "input_checks.h"
#include "rank_env_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace testing_support;

namespace {

TEST_F(RankEnv, JobKeyNamesTheLaunch) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string key;
  };
  const std::vector<Case> cases = {
      // srun --mpi=pmix
      {{{"PMIX_NAMESPACE", "slurm.pmix.2820801.0"}, {"SLURM_JOB_ID", "2820801"}, {"SLURM_STEP_ID", "0"}},
       "slurm.pmix.2820801.0"},
      // mpirun inside an srun step: the step's ids are inherited, the same for every mpirun there
      {{{"PMIX_NAMESPACE", "1194131457"}, {"OMPI_MCA_ess_base_jobid", "1194131457"}, {"SLURM_JOB_ID", "2820800"},
        {"SLURM_STEP_ID", "0"}},
       "1194131457"},
      {{{"PMIX_NAMESPACE", ""}, {"OMPI_MCA_ess_base_jobid", "77"}}, "ompi.77"},
      {{{"SLURM_JOB_ID", "12"}, {"SLURM_STEP_ID", "3"}}, "slurm.12.3"},
      {{{"PMIX_NAMESPACE", "prterun-vm-1234@1"}}, "prterun-vm-1234_1"},
      {{{"PMIX_NAMESPACE", "../../etc"}}, "_._.__etc"},
      {{{"SLURM_JOB_ID", "../x"}, {"SLURM_STEP_ID", "/"}}, "slurm._._x._"},
  };
  for (auto& c : cases) {
    set(c.vars);
    EXPECT_EQ(get_job_key("nodea"), c.key);
  }
  // A long namespace is cut and keeps a digest of the whole: two of them stay apart.
  set({{"PMIX_NAMESPACE", std::string(100, 'a') + "1"}});
  std::string one = get_job_key("nodea");
  set({{"PMIX_NAMESPACE", std::string(100, 'a') + "2"}});
  std::string two = get_job_key("nodea");
  EXPECT_EQ(one.size(), 32u);
  EXPECT_NE(one, two);
  EXPECT_EQ(one.substr(0, 15), std::string(15, 'a'));
  // No launcher names the job (MPICH's mpiexec): the parent, the launcher's proxy on this node.
  for (auto vars : std::vector<std::map<std::string, std::string>>{{}, {{"SLURM_JOB_ID", "12"}}}) {
    set(vars);
    const std::string key = get_job_key("nodea");
    const std::string head = "nodea-" + std::to_string(::getppid()) + "-";
    ASSERT_EQ(key.substr(0, head.size()), head) << key;
    EXPECT_TRUE(check_param_is_natural_integer(key.substr(head.size()))) << key;
  }
}

TEST(SafeNames, OnePathComponentOfPlainCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nodea", "nodea"}, {"node-1.cluster", "node-1.cluster"}, {"a/b", "a_b"}, {"..", "_."}, {".hidden", "_hidden"},
      {"", "_"},          {"x..y", "x._y"},                     {"caf\xc3\xa9", "caf__"}, {"a b\n", "a_b_"}};
  for (auto& [outside, name] : cases) EXPECT_EQ(safe_name(outside), name) << outside;
  const std::string cut = safe_name(std::string(40, '.') + std::string(40, '/'));
  EXPECT_EQ(cut.size(), 32u);
  EXPECT_EQ(cut.find('/'), std::string::npos);
  EXPECT_EQ(cut.find(".."), std::string::npos);
  EXPECT_NE(cut.front(), '.');
}

}  // namespace
