/*
 * Exercises the removal helpers in a scratch directory: delete_file removes only a regular file
 * reached without symlinks and writes a reason for each refusal to stderr, check_soft_links tells
 * whether a path or anything under it is a symlink, delete_dir acts only on directories, and
 * delete_socket_file, given a path built from a held directory descriptor, removes the socket from
 * that directory even after it is renamed and another directory takes its name.
 */
#include "file_removal.h"

#include "test_support.h"
#include "unique_fd.h"

#include <gtest/gtest.h>
#include <fcntl.h>

using namespace testing_support;

namespace {

class Files : public ::testing::Test {
 protected:
  // Scratch directory; every path below is made under it through p.
  TempDir dir;
  fs::path p(const std::string& name) { return dir.path() / name; }
};

TEST_F(Files, DeleteFileRefusesLinksAndNonFiles) {
  fs::create_directories(p("real"));
  write_file(p("real/f"), "x");
  fs::create_directory_symlink(p("real"), p("via"));
  write_file(p("plain"), "x");
  fs::create_symlink(p("plain"), p("link"));

  // Refusals are only reported on stderr, so it is captured around all five calls and searched
  // afterwards.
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
  // One link deep in the tree makes the whole tree fail, while the file beside it still passes.
  EXPECT_FALSE(check_soft_links(p("tree")));
  EXPECT_TRUE(check_soft_links(p("tree/a/b/f")));
  fs::create_directory_symlink(p("tree"), p("tl"));
  EXPECT_FALSE(check_soft_links(p("tl")));
  EXPECT_FALSE(check_soft_links(p("tl/a")));
}

TEST_F(Files, DeleteDirIgnoresNonDirectories) {
  write_file(p("f"), "x");
  delete_dir(p("f"));
  delete_dir(p("missing"));
  EXPECT_TRUE(fs::exists(p("f")));
  fs::create_directories(p("d/e"));
  delete_dir(p("d"));
  EXPECT_FALSE(fs::exists(p("d")));
}

// What is made through a held directory goes from that directory, whatever now has its name.
TEST_F(Files, SocketThroughAHeldDirectoryIsRemovedFromThatDirectory) {
  fs::create_directories(p("work"));
  UniqueFd held(::open(p("work").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held);
  const fs::path through = held_directory_path(held.get()) / "server.sock";
  UnixListener mine(through);
  fs::rename(p("work"), p("moved"));
  // A second socket at the old name tells whether removal followed the name or the held directory.
  UnixListener other(p("work/server.sock"));  // in the old name's place now
  delete_socket_file(through);
  EXPECT_FALSE(fs::exists(fs::symlink_status(p("moved/server.sock"))));
  EXPECT_TRUE(fs::exists(fs::symlink_status(p("work/server.sock"))));
  // A regular file at the same name must be refused and left with its contents.
  write_file(p("moved/server.sock"), "x");
  testing::internal::CaptureStderr();
  delete_socket_file(through);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("is not a socket."), std::string::npos);
  EXPECT_EQ(read_file(p("moved/server.sock")), "x");
}

}  // namespace
