// Two more users beside the test: one whose agent runs, one who shares its root and tries to
// make the agent remove, write or lose what is that first user's, outside the root or in it.
#include "node_master.h"
#include "work_directory.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>
#include <map>

using namespace testing_support;

namespace {

constexpr uid_t USER = 61001;      // whose agent it is
constexpr uid_t NEIGHBOUR = 61002; // who shares the root
constexpr gid_t GROUP = 61000;     // the group of both

// The calling process becomes `uid` of GROUP, with no other group.
bool become(uid_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(GROUP, GROUP, GROUP) == 0 && ::setresuid(uid, uid, uid) == 0;
}

bool can_make_users() {
  if (::geteuid() != 0) return false;
  return in_child([] { return become(USER) && ::geteuid() == USER ? 0 : 1; }) == 0;
}

void own(const fs::path& path, uid_t uid, mode_t mode) {
  ASSERT_EQ(::lchown(path.c_str(), uid, GROUP), 0) << path;
  if (!fs::is_symlink(fs::symlink_status(path))) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
}

// What a user keeps outside the root: names and contents.
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> found;
  for (auto& entry : fs::recursive_directory_iterator(dir))
    found[entry.path().lexically_relative(dir).string()] = entry.is_regular_file() ? read_file(entry.path()) : "/";
  return found;
}

// The user's home, outside the root, with files and a directory of its own.
struct Home {
  TempDir dir;
  Home() {
    fs::create_directories(dir.path() / "project");
    write_file(dir.path() / "notes", "mine");
    write_file(dir.path() / "project" / "main.c", "int main() {}");
    for (const char* p : {"", "notes", "project", "project/main.c"}) own(dir.path() / p, USER, 0700);
  }
};

// The neighbour, as its own process that watches the root: as soon as the user's agent opens
// `target`, it moves it aside and puts a link to `victim` in its place.
class Swapper {
 public:
  Swapper(const fs::path& target, const fs::path& victim) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!become(NEIGHBOUR)) ::_exit(1);
      const int watch = ::inotify_init1(IN_CLOEXEC);
      if (watch < 0 || ::inotify_add_watch(watch, target.parent_path().c_str(), IN_OPEN) < 0) ::_exit(1);
      if (::write(ready[1], "", 1) != 1) ::_exit(1);
      const std::string name = target.filename().string();
      alignas(inotify_event) char events[4096];
      for (;;) {
        ssize_t n = ::read(watch, events, sizeof events);
        for (ssize_t at = 0; at < n;) {
          auto* event = reinterpret_cast<inotify_event*>(events + at);
          if (event->len > 0 && name == event->name &&
              ::rename(target.c_str(), (target.string() + ".aside").c_str()) == 0) {
            ::symlink(victim.c_str(), target.c_str());
            ::pause();
          }
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        if (n <= 0) ::_exit(1);
      }
    }
    char got = 0;
    ready_ = ::read(ready[0], &got, 1) == 1;
    ::close(ready[0]);
    ::close(ready[1]);
  }
  ~Swapper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A root the two users share, in the modes of a shared install: group-writable without the
// sticky bit (refused, since the neighbour could swap its entries), and sticky (where nobody
// moves what another user made). In each the neighbour races the user's claim of a stale
// directory many times: no file outside the root is ever lost or written.
TEST(OtherUser, RacingTheClaimOfAStaleDirectoryNeverReachesAFileOutsideTheRoot) {
  if (!can_make_users()) GTEST_SKIP() << "needs root to act as two other users";
  struct Case {
    mode_t root_mode;
    bool refused;
  };
  for (Case c : {Case{02775, true}, Case{01777, false}}) {
    Home home;
    const auto before = contents(home.dir.path());
    TempDir root;
    own(root.path(), USER, c.root_mode);
    const fs::path work = root.path() / "rank0";
    if (c.refused) {
      try {
        claim_work_directory(work, WorkDirectoryLock::required);
        ADD_FAILURE() << "claimed in a root whose entries others may swap";
      } catch (const WorkDirectoryTaken&) {
        ADD_FAILURE() << "taken for another user's instead of refused";
      } catch (const WorkDirectoryError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot use the directory " + root.path().string() +
                      ": other users may write to it and it lacks the sticky bit, so they could swap what the agent "
                      "makes there (make it mode 1777, or give each user a root of their own)");
      }
    }
    int claimed = 0;
    for (int attempt = 0; attempt < 40; ++attempt) {
      // What an ended agent of the user left.
      fs::remove_all(work);
      fs::remove_all(work.string() + ".aside");
      fs::create_directories(work / "sub");
      write_file(work / "agent.log", "old");
      write_file(work / "sub" / "trace", "old");
      for (const char* p : {"", "agent.log", "sub", "sub/trace"}) own(work / p, USER, 0700);
      Swapper neighbour(work, home.dir.path());
      ASSERT_TRUE(neighbour.ready());
      const int status = in_child([&] {
        if (!become(USER)) return 1;
        try {
          UniqueFd held = claim_work_directory(work, WorkDirectoryLock::required);
          return held ? 0 : 1;
        } catch (const WorkDirectoryTaken&) {
          return 3;
        } catch (const WorkDirectoryError&) {
          return 2;
        }
      });
      if (status == 0) ++claimed;
      if (c.refused) {
        EXPECT_EQ(status, 2) << "attempt " << attempt;
      }
      ASSERT_EQ(contents(home.dir.path()), before) << "root mode " << std::oct << c.root_mode << ", attempt "
                                                   << std::dec << attempt;
    }
    if (!c.refused) {
      EXPECT_EQ(claimed, 40) << "the neighbour can't move the user's directory in a sticky root";
    }
  }
}

// The level of the jobs and a job's directory are taken only when they are this user's own and
// no other user may write them; in a root other users share, the level is this user's alone.
TEST(OtherUser, JobsLevelOrJobDirectoryOfAnotherUserIsNeverTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's directories";
  const std::string key = "slurm.4711.0";
  const std::string mine = "jobs." + std::to_string(::geteuid());
  struct Case {
    std::string name;
    mode_t root_mode;
    std::function<void(const fs::path& root, const fs::path& elsewhere)> make;
    std::string level;  // where the job's directory is made, or "" when it is refused
    std::string error;  // the refusal, after the root's path
  };
  auto theirs = [](const fs::path& dir, mode_t mode) {
    fs::create_directories(dir);
    own(dir, NEIGHBOUR, mode);
  };
  const std::vector<Case> cases = {
      {"shared root, their jobs/ and job", 01777,
       [&](const fs::path& root, const fs::path&) {
         theirs(root / "jobs", 01777);
         theirs(root / "jobs" / key, 0700);
       },
       mine, ""},
      {"own root, their jobs/", 0755, [&](const fs::path& root, const fs::path&) { theirs(root / "jobs", 0777); }, "",
       "/jobs is not this user's own"},
      {"shared root, their level named for this user", 01777,
       [&](const fs::path& root, const fs::path&) { theirs(root / mine, 0777); }, "", "/" + mine + " is not this user's own"},
      {"own jobs/ that others may write", 0755,
       [&](const fs::path& root, const fs::path&) {
         fs::create_directories(root / "jobs");
         ::chmod((root / "jobs").c_str(), 0777);
       },
       "", "/jobs is writable by other users"},
      {"job directory a link", 0755,
       [&](const fs::path& root, const fs::path& elsewhere) {
         fs::create_directories(root / "jobs");
         fs::create_directory_symlink(elsewhere, root / "jobs" / key);
       },
       "", "/jobs/" + key + ": Not a directory"},
      {"root others may write, not sticky", 02775, [](const fs::path&, const fs::path&) {}, "",
       ": other users may write to it and it lacks the sticky bit, so they could swap what the agent makes there "
       "(make it mode 1777, or give each user a root of their own)"},
  };
  for (const Case& c : cases) {
    TempDir root, elsewhere;
    ASSERT_EQ(::chmod(root.path().c_str(), c.root_mode), 0);
    c.make(root.path(), elsewhere.path());
    std::map<std::string, std::string> before;
    if (fs::exists(root.path() / "jobs")) before = contents(root.path() / "jobs");
    std::string error;
    try {
      make_job_directory(root.path(), key);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (c.level.empty()) {
      EXPECT_NE(error.find(root.path().string() + c.error), std::string::npos) << c.name << ": " << error;
      EXPECT_EQ(error.find(root.path().string() + c.error) + root.path().string().size() + c.error.size(), error.size())
          << c.name << ": " << error;
    } else {
      EXPECT_EQ(error, "") << c.name;
      const fs::path job = root.path() / c.level / key;
      EXPECT_EQ(job_directory(root.path(), key), job) << c.name;
      struct stat st {};
      ASSERT_EQ(::lstat(job.c_str(), &st), 0) << c.name;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
      EXPECT_EQ(st.st_uid, ::geteuid()) << c.name;
      EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name;
    }
    if (fs::exists(fs::symlink_status(root.path() / "jobs")) && !fs::is_symlink(root.path() / "jobs" / key)) {
      EXPECT_EQ(contents(root.path() / "jobs"), before) << c.name << ": changed what was there";
    }
    EXPECT_TRUE(fs::is_empty(elsewhere.path())) << c.name;
  }
}

// The whole agent, as the user, on a root the two share: the neighbour holds rank3/ and made
// jobs/ and this job's directory in it first. The agent's rank 3 goes to the user's own level
// and waits there for its local master, touching nothing of the neighbour's.
TEST(OtherUser, AgentOnASharedRootGoesToTheUsersOwnLevel) {
  if (!can_make_users()) GTEST_SKIP() << "needs root to act as two other users";
  AgentRoot root(false);
  own(root.path(), 0, 01777);
  for (const char* p : {"bin", "bin/agent"}) own(root.path() / p, 0, 0755);
  fs::create_directories(root.rank_dir(3));
  own(root.rank_dir(3), NEIGHBOUR, 0755);
  const fs::path their_job = root.path() / "jobs" / test_job_key();
  fs::create_directories(their_job);
  own(root.path() / "jobs", NEIGHBOUR, 01777);
  own(their_job, NEIGHBOUR, 0700);
  Process agent({"/usr/bin/setpriv", "--reuid=" + std::to_string(USER), "--regid=" + std::to_string(GROUP),
                 "--clear-groups", root.agent().string(), "-a", "127.0.0.1", "-p", "9", "-n", "t", "-m", "cli",
                 test_app()},
                with_timings(ompi_ranks(3, 1, 2, 4), "launch_test=1,linger=1"));
  const fs::path work = root.path() / ("jobs." + std::to_string(USER)) / test_job_key() / "rank3";
  ASSERT_TRUE(eventually([&] { return fs::is_directory(work) || !agent.running(); }, 5000ms));
  EXPECT_TRUE(agent.running()) << agent.err();
  struct stat st {};
  ASSERT_EQ(::lstat(work.c_str(), &st), 0) << agent.err();
  EXPECT_EQ(st.st_uid, USER);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::is_empty(their_job));
  EXPECT_TRUE(fs::is_empty(root.rank_dir(3)));
}

// The whole agent, as the user, in a group-writable root without the sticky bit, while the
// neighbour waits to swap the stale directory it would claim: one line naming the root and what
// is wrong, status 2, on a local master and on a rank that forwards; nothing of the user's is
// lost or written, in the root or outside it.
TEST(OtherUser, AgentRefusesARootWhoseEntriesOthersMaySwap) {
  if (!can_make_users()) GTEST_SKIP() << "needs root to act as two other users";
  AgentRoot root(true);
  PortingServer server(root.server_dir());
  for (auto& entry : fs::recursive_directory_iterator(root.path() / "tavorin"))
    ASSERT_EQ(::lchown(entry.path().c_str(), USER, GROUP), 0);
  own(root.path() / "tavorin", USER, 0700);
  own(root.path(), USER, 02775);
  for (const char* p : {"bin", "bin/agent"}) own(root.path() / p, USER, 0755);
  Home home;
  const auto before = contents(home.dir.path());
  struct Case {
    int global, local;
  };
  for (Case c : {Case{0, 0}, Case{3, 1}}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const fs::path work = root.rank_dir(c.global);
      fs::remove_all(work);
      fs::remove_all(work.string() + ".aside");
      fs::create_directories(work);
      write_file(work / "agent.log", "old");
      for (const char* p : {"", "agent.log"}) own(work / p, USER, 0700);
      Swapper neighbour(work, home.dir.path());
      ASSERT_TRUE(neighbour.ready());
      Process agent({"/usr/bin/setpriv", "--reuid=" + std::to_string(USER), "--regid=" + std::to_string(GROUP),
                     "--clear-groups", root.agent().string(), "-a", "127.0.0.1", "-p", std::to_string(server.port()),
                     "-n", "t", "-m", "cli", test_app(), "30"},
                    with_timings(ompi_ranks(c.global, c.local, 2, 4), "launch_test=1,linger=30"));
      auto status = agent.wait(15000ms);
      ASSERT_TRUE(status) << "rank " << c.global << " went on: " << agent.err();
      EXPECT_EQ(*status, 2) << agent.err();
      EXPECT_EQ(agent.err(), "agent: cannot use the directory " + root.path().string() +
                                 ": other users may write to it and it lacks the sticky bit, so they could swap what "
                                 "the agent makes there (make it mode 1777, or give each user a root of their own)\n");
      ASSERT_EQ(contents(home.dir.path()), before) << "rank " << c.global << ", attempt " << attempt;
      EXPECT_EQ(read_file(work / "agent.log"), "old") << "rank " << c.global << ", attempt " << attempt;
    }
  }
}

}  // namespace
