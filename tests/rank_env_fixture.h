// The test fixture that sets exactly the launchers' rank and job variables a test names, for
// the tests of the rank environment and of the job key.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

inline const std::vector<std::string> kRankVars = {
    "OMPI_COMM_WORLD_LOCAL_RANK", "MPI_LOCALRANKID", "SLURM_LOCALID", "OMPI_COMM_WORLD_RANK", "MPI_RANKID",
    "SLURM_PROCID", "OMPI_COMM_WORLD_LOCAL_SIZE", "MPI_LOCALNRANKS", "SLURM_STEP_TASKS_PER_NODE",
    "OMPI_COMM_WORLD_SIZE", "MPI_NRANKS", "SLURM_NTASKS", "PMI_RANK", "PMI_ID", "PMI_SIZE", "PMI_LOCAL_RANK",
    "SLURM_NODEID", "PMIX_NAMESPACE", "OMPI_MCA_ess_base_jobid", "SLURM_JOB_ID", "SLURM_STEP_ID"};

// Sets exactly the given rank variables for one test and restores a clean slate after.
class RankEnv : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (auto& v : kRankVars) unsetenv(v.c_str());
  }
  static void set(std::map<std::string, std::string> vars) {
    clear();
    for (auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
  }
};

}  // namespace testing_support
