/*
 * Tests for how a node's local master publishes where its socket is and how the node's other ranks
 * find it. publish_master writes a JSON word naming the socket, rank and pid under a per-user
 * level of the root, and the returned publication's withdraw removes it. MasterPublicationLookup
 * reads the word back and yields the socket path or nullopt. The tests check modes, that an
 * earlier withdraw spares a later master's word, that each unsafe word is refused with one
 * warning, that a waiting client connects soon after the word appears, and that a root too deep
 * for a socket address still works.
 */
#include "node_master.h"

#include "restful_client.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <future>

using namespace testing_support;

namespace {

// lstat reports a link's own mode, not its target's. The 07777 mask keeps permission, setuid,
// setgid and sticky bits and drops the file-type bits, so results compare directly with values
// like 0600.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Each test gets a fresh TempDir. word starts in the shared root/jobs layout, and the first test
// moves it to the per-user level.
class MasterWord : public ::testing::Test {
 protected:
  TempDir root;
  fs::path word = root.path() / "jobs" / "slurm.pmix.7.0" / "nodea.master";
  fs::path socket = root.path() / "rank2" / "server.sock";
};

TEST_F(MasterWord, PublishedWholeInTheJobsDirectoryAndWithdrawnWithIt) {
  ::chmod(root.path().c_str(), 01777);  // a root that users share: each has a level of its own
  // The per-user level is named jobs.<euid>, for example jobs.1000 for uid 1000. The test then
  // asserts that plain root/jobs is never made.
  const fs::path level = root.path() / ("jobs." + std::to_string(::geteuid()));
  word = level / "slurm.pmix.7.0" / "nodea.master";
  // The socket must exist for the lookup to accept the word, since a path that is not a socket is
  // refused.
  UnixListener master(socket);
  auto published = publish_master(root.path(), "slurm.pmix.7.0", "nodea", socket, 2);
  EXPECT_EQ(publication_path(root.path(), "slurm.pmix.7.0", "nodea"), word);
  ASSERT_TRUE(fs::exists(word));
  auto text = nlohmann::json::parse(read_file(word));
  EXPECT_EQ(text["socket"], socket.string());
  EXPECT_EQ(text["rank"], 2);
  EXPECT_EQ(text["pid"], ::getpid());
  EXPECT_EQ(mode_of(word), 0600u);
  EXPECT_EQ(mode_of(word.parent_path()), 0700u) << "the job's directory is its user's";
  EXPECT_EQ(mode_of(level), 0700u) << "the level of this user's jobs is this user's alone";
  EXPECT_FALSE(fs::exists(root.path() / "jobs"));
  EXPECT_EQ(std::distance(fs::directory_iterator(word.parent_path()), fs::directory_iterator()), 1) << "no temp left";

  MasterPublicationLookup lookup(root.path(), word);
  EXPECT_EQ(lookup.find(), socket.string());

  // Withdrawing removes the word and the emptied job directory but keeps the user's level. The
  // same lookup object then finds nothing.
  published->withdraw();
  EXPECT_FALSE(fs::exists(word));
  EXPECT_FALSE(fs::exists(word.parent_path())) << "an empty job directory goes";
  EXPECT_TRUE(fs::exists(level));
  EXPECT_EQ(lookup.find(), std::nullopt);
}

// Both publications share a key and node. The second overwrites the word with rank 3, and
// withdrawing the first must leave that word in place.
TEST_F(MasterWord, WithdrawLeavesTheWordOfTheMasterThatCameAfter) {
  UnixListener master(socket);
  auto first = publish_master(root.path(), "k", "nodea", socket, 2);
  auto second = publish_master(root.path(), "k", "nodea", socket, 3);
  first->withdraw();
  ASSERT_TRUE(fs::exists(publication_path(root.path(), "k", "nodea")));
  EXPECT_EQ(nlohmann::json::parse(read_file(publication_path(root.path(), "k", "nodea")))["rank"], 3);
}

TEST_F(MasterWord, OnlyAWordOfThisUsersNamingASocketOfItsOwnUnderTheRootIsTaken) {
  UnixListener master(socket);
  TempDir elsewhere;
  UnixListener outside(elsewhere.path() / "server.sock");
  write_file(root.path() / "plain", "x");
  // root/via is a directory link to rank2, so root/via/server.sock reaches the real socket only
  // through a link.
  fs::create_directory_symlink(root.path() / "rank2", root.path() / "via");
  // Giving a file to another user needs root, so the two ownership cases are added only then.
  const bool root_user = ::geteuid() == 0;
  struct Case {
    std::string name;
    std::function<void()> make;  // writes the word (and what it needs)
    std::string warning;         // "" when the socket is taken
  };
  // The word is removed before writing, so a link left by an earlier case is replaced rather than
  // written through.
  auto say = [&](const std::string& text) {
    fs::create_directories(word.parent_path());
    fs::remove(word);
    write_file(word, text);
  };
  auto naming = [&](const fs::path& p) { say(nlohmann::json{{"socket", p.string()}}.dump()); };
  // Every warning begins with this text and ends with a newline, as checked at the end of the
  // loop.
  const std::string shown = "Not taking " + word.string() + " as the local master's word: ";
  std::vector<Case> cases = {
      {"good", [&] { naming(socket); }, ""},
      {"outside", [&] { naming(elsewhere.path() / "server.sock"); },
       "the socket " + (elsewhere.path() / "server.sock").string() + " is not under the root " + root.path().string()},
      {"dotdot", [&] { naming(root.path() / "rank2/../rank2/server.sock"); },
       "the socket path " + (root.path() / "rank2/../rank2/server.sock").string() + " is not plain"},
      {"relative", [&] { naming("rank2/server.sock"); }, "the socket path rank2/server.sock is not plain"},
      {"file", [&] { naming(root.path() / "plain"); }, (root.path() / "plain").string() + " is not a socket"},
      {"link", [&] { naming(root.path() / "via/server.sock"); },
       "the way to the socket " + (root.path() / "via/server.sock").string() + " passes a link"},
      {"gone", [&] { naming(root.path() / "rank9/server.sock"); },
       "the socket " + (root.path() / "rank9/server.sock").string() + ": No such file or directory"},
      {"garbage", [&] { say("{\"sock"); }, "it names no socket"},
      {"word is a link", [&] {
         fs::create_directories(word.parent_path());
         write_file(root.path() / "real.master", nlohmann::json{{"socket", socket.string()}}.dump());
         fs::remove(word);
         // The word is a link to a file naming the good socket. It must still be refused, with the
         // system's text for a refused link.
         fs::create_symlink(root.path() / "real.master", word);
       }, "Too many levels of symbolic links"},
  };
  if (root_user) {
    cases.push_back({"word of another user", [&] {
                       naming(socket);
                       ::lchown(word.c_str(), 65534, 65534);
                     }, "it is not this user's own"});
    cases.push_back({"socket of another user", [&] {
                       naming(socket);
                       ::lchown(socket.c_str(), 65534, 65534);
                     }, "the socket " + socket.string() + " is not this user's own"});
  }
  // Last, as it leaves a link where the job's directory was.
  cases.push_back({"job directory is a link", [&] {
                     // The job directory becomes a link to a real directory holding a valid word.
                     // This case must run last, because later calls to say would follow the link.
                     const fs::path real = root.path() / "elsewhere";
                     fs::create_directories(real);
                     write_file(real / word.filename(), nlohmann::json{{"socket", socket.string()}}.dump());
                     fs::remove_all(word.parent_path());
                     fs::create_directory_symlink(real, word.parent_path());
                   }, "Too many levels of symbolic links"});
  for (auto& c : cases) {
    c.make();
    // A fresh lookup runs for each case, and find is called twice. The captured stderr then shows
    // the warning is printed once per lookup, not at every look.
    MasterPublicationLookup lookup(root.path(), word);
    testing::internal::CaptureStderr();
    auto found = lookup.find();
    auto again = lookup.find();
    std::string err = testing::internal::GetCapturedStderr();
    ::lchown(socket.c_str(), ::geteuid(), ::getegid());
    // An empty warning means the word is accepted, with nothing printed.
    if (c.warning.empty()) {
      EXPECT_EQ(found, socket.string()) << c.name;
      EXPECT_EQ(err, "") << c.name;
      continue;
    }
    EXPECT_EQ(found, std::nullopt) << c.name;
    EXPECT_EQ(again, std::nullopt) << c.name;
    EXPECT_EQ(err, shown + c.warning + "\n") << c.name << ": said once, not at every look";
  }
}

// A rank that waits wakes when the word appears, well before its next try; the job's
// directory (and <root>/jobs) need not exist when it begins to wait.
TEST_F(MasterWord, WaitingRankConnectsAsSoonAsTheWordAppears) {
  // Declared first, gone last: a waiter that missed the wake still finds the master at its next
  // try; one that finds nothing gives up, so a failure here can't hang the test.
  std::optional<UnixListener> master;
  std::unique_ptr<MasterPublication> published;
  // The future's destructor waits for the task. Declared after master and published, it is
  // destroyed first, while both still exist.
  auto connected = std::async(std::launch::async, [&] {
    std::unique_ptr<MasterLookup> lookup =
        std::make_unique<GivesUp>(std::make_unique<MasterPublicationLookup>(root.path(), word), 8s);
    RestfulClient client("127.0.0.1", "80", std::move(lookup), "t", "/nonexistent/tavorin", Seconds(3));
    return std::make_pair(std::chrono::steady_clock::now(), client.server_path);
  });
  // The pause lets the client begin waiting before the job directory or the word exists.
  std::this_thread::sleep_for(300ms);
  master.emplace(socket);
  published = publish_master(root.path(), "slurm.pmix.7.0", "nodea", socket, 2);
  auto appeared = std::chrono::steady_clock::now();
  ASSERT_EQ(connected.wait_for(2s), std::future_status::ready) << "waited for its next try";
  auto [when, path] = connected.get();
  // A bound of 500ms after publication fails if the waiter notices the word only at a later
  // periodic try.
  EXPECT_LT(when - appeared, 500ms);
  EXPECT_EQ(path, socket.string());
}

// Deep installs on shared file systems are common: a root whose rank0/server.sock is longer
// than a Unix socket address holds still has a local master that its node's other ranks reach,
// and whose server hears from them.
TEST(DeepRoot, LocalMasterIsReachableFromARootTooDeepForASocketAddress) {
  TempDir top;
  // A 70-character directory name pushes rank0/server.sock past 108 bytes. That is the size of
  // sun_path on Linux, as the assert below checks.
  const fs::path deep = top.path() / std::string(70, 'd');
  fs::create_directories(deep);
  AgentRoot root(true, deep);
  ASSERT_GT((root.rank_dir(0) / "server.sock").string().size(), 108u);
  PortingServer server(root.server_dir());
  auto args = [&] {
    return std::vector<std::string>{root.agent().string(), "-a", "127.0.0.1", "-p", std::to_string(server.port()),
                                    "-n", "t", "-m", "cli", test_app(), "30"};
  };
  // Rank 0 of the two node ranks acts as the local master, and rank 1 must reach it to report.
  Process master(args(), with_timings(ompi_ranks(0, 0, 2, 2), "launch_test=1,linger=1"));
  Process rank(args(), with_timings(ompi_ranks(1, 1, 2, 2), "launch_test=1,linger=1"));
  // Success means the server receives a rank_info payload for rank 1 within 15s. On failure, both
  // processes' stderr and rank 1's log are printed.
  EXPECT_TRUE(eventually([&] {
    for (auto& p : server.payloads("rank_info"))
      if (p.find("\"rank\": 1,") != std::string::npos) return true;
    return false;
  }, 15000ms)) << "rank 1 never reported: " << rank.err() << master.err()
               << read_file(root.rank_dir(1) / "agent.log");
  EXPECT_TRUE(master.running()) << master.err();
  // symlink_status checks the socket entry itself, which exists at a path too long for an address.
  EXPECT_TRUE(fs::exists(fs::symlink_status(root.rank_dir(0) / "server.sock")));
  // Rank 1's log names the full long path, showing it reached the master by that path.
  EXPECT_NE(read_file(root.rank_dir(1) / "agent.log").find("forwards to the local master at " +
                                                           (root.rank_dir(0) / "server.sock").string()),
            std::string::npos);
}

}  // namespace
