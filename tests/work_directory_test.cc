/*
 * Tests claim_work_directory, which replaces whatever is at a work path with a fresh, empty 0700
 * directory owned by the effective user. It returns a descriptor that holds a lock on that
 * directory. While the descriptor lives, in this process or another, a second claim throws
 * WorkDirectoryTaken and leaves the contents alone. Another user's entry is refused untouched.
 * Agent::make_work_directory is checked to give the same result, even when the path is a link.
 */
#include "work_directory.h"

#include "agent.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

using namespace testing_support;

namespace {

// lstat makes a link report its own inode, and 0 stands for a path that cannot be examined.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class Claims : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path work = dir.path() / "rank3";
};

TEST_F(Claims, LeftoverOfAnEndedAgentIsReplacedByAFreshDirectoryThatStaysHeld) {
  fs::create_directories(work / "sub");
  write_file(work / "agent.log", "old");
  // The link lets the test confirm below that clearing the old directory removes links without
  // following them into their targets.
  fs::create_symlink("/etc", work / "link");  // goes as a link: /etc is never entered
  ::chmod(work.c_str(), 0755);
  const ino_t before = inode_of(work);
  UniqueFd held = claim_work_directory(work, WorkDirectoryLock::required);
  ASSERT_TRUE(held);
  EXPECT_TRUE(fs::is_empty(work));
  // A changed inode shows the old directory was replaced, not emptied in place.
  EXPECT_NE(inode_of(work), before) << "a fresh directory";
  struct stat st {};
  ASSERT_EQ(::stat(work.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_TRUE(fs::exists("/etc/hostname"));
  // Only the new work directory may remain in the parent, so any temporary name used while
  // replacing must be gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "no temp left beside it";
  // The descriptor must be close-on-exec, so a program the agent execs does not inherit the lock.
  EXPECT_EQ(::fcntl(held.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  // Held for as long as the descriptor lives: the next claim, even of this process, is refused
  // and changes nothing.
  write_file(work / "agent.log", "mine");
  EXPECT_THROW(claim_work_directory(work, WorkDirectoryLock::required), WorkDirectoryTaken);
  EXPECT_EQ(read_file(work / "agent.log"), "mine");
  held.reset();
  EXPECT_TRUE(claim_work_directory(work, WorkDirectoryLock::required));
}

TEST_F(Claims, HeldByAnAgentThatLivesElsewhereAndFreedWhenItIsKilled) {
  // The holder is another process that dies by SIGKILL, without a word: its lock goes with it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child claims the directory, writes its own log, signals over the pipe and waits forever.
  // The parent reads that byte before trying, so the claim is certain to be held.
  pid_t holder = ::fork();
  if (holder == 0) {
    UniqueFd held = claim_work_directory(work, WorkDirectoryLock::required);
    write_file(work / "agent.log", "holder");
    char one = 1;
    if (::write(ready[1], &one, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  try {
    claim_work_directory(work, WorkDirectoryLock::required);
    ADD_FAILURE() << "claimed a directory a live agent holds";
  } catch (const WorkDirectoryTaken& e) {
    EXPECT_EQ(std::string(e.what()), work.string() + " is in use by a live agent");
  }
  EXPECT_EQ(read_file(work / "agent.log"), "holder");
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // Once the child is killed and reaped, its lock is gone with its descriptors, and the new claim
  // wipes the log it left.
  EXPECT_TRUE(claim_work_directory(work, WorkDirectoryLock::required));
  EXPECT_FALSE(fs::exists(work / "agent.log"));
}

TEST_F(Claims, AnotherUsersDirectoryFileOrLinkIsNeverTouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's files";
  // A sticky root that users share: a link of theirs can't be removed, only left.
  ::chmod(dir.path().c_str(), 01777);
  TempDir target;
  write_file(target.path() / "agent.log", "theirs");
  for (std::string kind : {"directory", "file", "link"}) {
    fs::remove_all(work);
    if (kind == "directory") {
      fs::create_directories(work);
      write_file(work / "agent.log", "theirs");
    } else if (kind == "file") {
      write_file(work, "theirs");
    } else {
      fs::create_directory_symlink(target.path(), work);
    }
    // lchown changes the owner of the entry itself, so in the link case the target stays this
    // user's while the link belongs to another user.
    ASSERT_EQ(::lchown(work.c_str(), 65534, 65534), 0);
    try {
      claim_work_directory(work, WorkDirectoryLock::required);
      ADD_FAILURE() << "claimed another user's " << kind;
    } catch (const WorkDirectoryTaken& e) {
      EXPECT_EQ(std::string(e.what()), work.string() + " is another user's") << kind;
    }
    EXPECT_EQ(read_file(kind == "file" ? work : work / "agent.log"), "theirs") << kind;
    // The target must still hold exactly its one file, showing the claim neither followed nor
    // emptied a foreign link.
    EXPECT_EQ(std::distance(fs::directory_iterator(target.path()), fs::directory_iterator()), 1) << kind;
  }
}

TEST_F(Claims, ThisUsersFileInThePlaceIsAnError) {
  write_file(work, "x");
  try {
    claim_work_directory(work, WorkDirectoryLock::required);
    ADD_FAILURE();
  } catch (const WorkDirectoryError& e) {
    // This user's ordinary file is not removed. The claim fails with the system error text from
    // creating the directory.
    EXPECT_EQ(std::string(e.what()), "cannot create the work directory " + work.string() + ": File exists");
  }
  EXPECT_EQ(read_file(work), "x");
}

// The Agent's own work directory, made through these claims.
class AgentWorkDirectory : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path p(const std::string& name) { return dir.path() / name; }
};

TEST_F(AgentWorkDirectory, WorkDirectoryIsRecreatedEmptyWithMode0700) {
  const fs::path dir = p("root/rank3");
  Agent agent(AgentTimings{}, {.work_directory = dir});
  fs::create_directories(dir);
  write_file(dir / "agent.log", "old");
  ::chmod(dir.c_str(), 0755);
  agent.make_work_directory();
  EXPECT_TRUE(fs::is_empty(dir));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(AgentWorkDirectory, WorkDirectoryThatIsALinkIsReplacedNotFollowed) {
  fs::create_directories(p("elsewhere"));
  ::chmod(p("elsewhere").c_str(), 0755);
  write_file(p("elsewhere/keep"), "x");
  fs::create_directories(p("root"));
  fs::create_directory_symlink(p("elsewhere"), p("root/rank3"));
  Agent agent(AgentTimings{}, {.work_directory = p("root/rank3")});
  agent.make_work_directory();
  EXPECT_FALSE(fs::is_symlink(p("root/rank3")));
  EXPECT_TRUE(fs::is_directory(p("root/rank3")));
  EXPECT_TRUE(fs::is_empty(p("root/rank3")));
  struct stat st {};
  ASSERT_EQ(::stat(p("elsewhere").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "the link's target keeps its mode";
  EXPECT_TRUE(fs::exists(p("elsewhere/keep")));
  // lstat confirms that the new directory at the path itself has mode 0700 and belongs to this
  // user.
  ASSERT_EQ(::lstat(p("root/rank3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

}  // namespace
