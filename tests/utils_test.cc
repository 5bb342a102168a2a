/*
 * Tests the rank helpers that read MPI and Slurm environment variables, along with the number
 * parsing, file and directory deletion, link checks, work directory creation, text helpers and
 * port probing. RankEnv clears every rank variable before and after each test, so one case's
 * settings cannot leak into the next. Each Files test works inside its own TempDir.
 */
#include "agent.h"
#include "test_support.h"
#include "utils.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>

using namespace testing_support;

namespace {

// These are all the variables the rank helpers may read, and clear() unsets every one of them.
const std::vector<std::string> kRankVars = {
    "OMPI_COMM_WORLD_LOCAL_RANK", "MPI_LOCALRANKID", "SLURM_LOCALID", "OMPI_COMM_WORLD_RANK", "MPI_RANKID",
    "SLURM_PROCID", "OMPI_COMM_WORLD_LOCAL_SIZE", "MPI_LOCALNRANKS", "SLURM_STEP_TASKS_PER_NODE",
    "OMPI_COMM_WORLD_SIZE", "MPI_NRANKS", "SLURM_NTASKS"};

// Sets exactly the given rank variables for one test and restores a clean slate after.
class RankEnv : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (auto& v : kRankVars) unsetenv(v.c_str());
  }
  // The map is taken by value and cleared first, so the variables set are exactly those given and
  // never a mix with the previous case.
  static void set(std::map<std::string, std::string> vars) {
    clear();
    for (auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
  }
};

TEST_F(RankEnv, FirstNonEmptyVariableOfEachRowWins) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<long> global, local;
    bool local_master, global_master;
  };
  // An empty string counts as absent, so MPI_RANKID gives rank 3 in the second case. Surrounding
  // spaces and a leading plus are accepted. With no rank variables at all, both master checks
  // report true.
  const std::vector<Case> cases = {
      {{}, std::nullopt, std::nullopt, true, true},
      {{{"OMPI_COMM_WORLD_RANK", ""}, {"MPI_RANKID", "3"}}, 3, std::nullopt, true, false},
      {{{"SLURM_PROCID", "7"}, {"SLURM_LOCALID", "1"}}, 7, 1, false, false},
      {{{"OMPI_COMM_WORLD_RANK", "0"}, {"MPI_RANKID", "5"}, {"OMPI_COMM_WORLD_LOCAL_RANK", "0"}}, 0, 0, true, true},
      {{{"MPI_RANKID", " 4 "}, {"MPI_LOCALRANKID", "+2"}}, 4, 2, false, false},
  };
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
  // Worked numbers: global rank 13 minus local rank 5 gives local master 8. A world size of 16,
  // larger than the local size of 8, makes the job multi-node.
  EXPECT_EQ(get_local_master(), 8);
  EXPECT_TRUE(is_multi_rank());
  EXPECT_TRUE(is_multi_node());
  set({{"SLURM_PROCID", "2"}, {"SLURM_STEP_TASKS_PER_NODE", "4"}, {"SLURM_NTASKS", "4"}});
  EXPECT_EQ(get_local_master(), 2);  // an absent local rank counts as 0
  EXPECT_FALSE(is_multi_rank());
  EXPECT_FALSE(is_multi_node());
  set({});
  // With no variables set, the local master cannot be derived, so RankVariableError is thrown
  // instead of a default being returned.
  EXPECT_THROW(get_local_master(), RankVariableError);
}

TEST_F(RankEnv, TextThatIsNotAnIntegerNamesTheVariable) {
  // Each rejected value must give a message that names MPI_RANKID and quotes the text. This
  // includes a value too large for a long and a doubled sign.
  for (const char* bad : {"x", "3.0", "1e3", "99999999999999999999999", "--1"}) {
    set({{"MPI_RANKID", bad}});
    try {
      get_global_rank();
      ADD_FAILURE() << bad;
    } catch (const RankVariableError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("rank variable MPI_RANKID holds \"") + bad + "\", which is not a decimal integer");
    }
  }
}

TEST(NaturalNumbers, AnyLength) {
  EXPECT_EQ(natural_value("00080"), 80u);
  // Unlike the rank parser, natural_value saturates: thirty nines clamp to the largest unsigned
  // long long instead of failing.
  EXPECT_EQ(natural_value(std::string(30, '9')), std::numeric_limits<unsigned long long>::max());
  EXPECT_EQ(natural_value(""), std::nullopt);
  EXPECT_EQ(natural_value("12a"), std::nullopt);
  EXPECT_TRUE(check_pid("302"));
  // check_pid accepts only positive decimal text, so zero in any number of digits fails, as do
  // signs and letters.
  for (const char* bad : {"0", "000", "12a", "", "-5"}) EXPECT_FALSE(check_pid(bad)) << bad;
}

class Files : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path p(const std::string& name) { return dir.path() / name; }
};

TEST_F(Files, DeleteFileRefusesLinksAndNonFiles) {
  fs::create_directories(p("real"));
  write_file(p("real/f"), "x");
  fs::create_directory_symlink(p("real"), p("via"));
  write_file(p("plain"), "x");
  fs::create_symlink(p("plain"), p("link"));

  // Stderr is captured so the refusal messages can be matched word for word. Only the plain file
  // may actually be deleted.
  testing::internal::CaptureStderr();
  delete_file(p("via/f"));
  delete_file(p("link"));
  delete_file(p("missing"));
  delete_file(p("real"));
  delete_file(p("plain"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::exists(p("real/f")));
  EXPECT_TRUE(fs::is_symlink(p("link")));
  EXPECT_FALSE(fs::exists(p("plain")));
  EXPECT_NE(err.find("The " + p("via/f").string() + " is soft links"), std::string::npos) << err;
  EXPECT_NE(err.find("The " + p("link").string() + " is soft links"), std::string::npos) << err;
  EXPECT_NE(err.find("path " + p("missing").string() + " not exist."), std::string::npos) << err;
  EXPECT_NE(err.find("path " + p("real").string() + " is not a file."), std::string::npos) << err;
}

TEST_F(Files, CheckSoftLinksWalksTheTree) {
  fs::create_directories(p("tree/a/b"));
  write_file(p("tree/a/b/f"), "x");
  EXPECT_TRUE(check_soft_links(p("tree")));
  EXPECT_TRUE(check_soft_links(p("tree/a/b/f")));
  EXPECT_TRUE(check_soft_links(p("tree/")));
  fs::create_symlink(p("tree/a/b/f"), p("tree/a/b/l"));
  EXPECT_FALSE(check_soft_links(p("tree")));
  // A link beside the file does not affect it, because neither the file nor any directory on its
  // path is a link.
  EXPECT_TRUE(check_soft_links(p("tree/a/b/f")));
  fs::create_directory_symlink(p("tree"), p("tl"));
  EXPECT_FALSE(check_soft_links(p("tl")));
  // A link counts anywhere on the path, not only as the last component.
  EXPECT_FALSE(check_soft_links(p("tl/a")));
}

TEST_F(Files, WorkDirectoryIsRecreatedEmptyWithMode0700) {
  Agent agent;
  agent.work_directory = p("root/rank3");
  fs::create_directories(agent.work_directory);
  write_file(agent.work_directory / "agent.log", "old");
  ::chmod(agent.work_directory.c_str(), 0755);
  // The old log and the loose mode must both be gone, leaving an empty directory with owner-only
  // access.
  agent.make_work_directory();
  EXPECT_TRUE(fs::is_empty(agent.work_directory));
  struct stat st {};
  ASSERT_EQ(::stat(agent.work_directory.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(Files, DeleteDirIgnoresNonDirectories) {
  write_file(p("f"), "x");
  delete_dir(p("f"));
  delete_dir(p("missing"));
  EXPECT_TRUE(fs::exists(p("f")));
  fs::create_directories(p("d/e"));
  // A real directory is removed with everything in it. A file or a missing path is passed over
  // without an error.
  delete_dir(p("d"));
  EXPECT_FALSE(fs::exists(p("d")));
}

TEST(Text, Utf8) {
  EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9 \xf0\x9f\x98\x80"));
  for (std::string bad : {"\xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"}) EXPECT_FALSE(is_valid_utf8(bad));
  EXPECT_EQ(to_valid_utf8("a\xffz"), "a\xef\xbf\xbdz");
  EXPECT_EQ(trim(" \t\nx y\r\n "), "x y");
}

TEST(Ports, BoundPortIsInUse) {
  // Bind an ephemeral port on loopback, then ask about it.
  UniqueFd s(::socket(AF_INET, SOCK_STREAM, 0));
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reports.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  EXPECT_TRUE(check_port_is_used(port));
  // Closing the bound socket must free the port for the second check.
  s.reset();
  EXPECT_FALSE(check_port_is_used(port));
}

}  // namespace
