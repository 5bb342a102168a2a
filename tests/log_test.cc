/*
 * Checks the logging set-up by reading back what it writes: the layout of a line, which module a
 * line names, debug output also reaching stdout, appending to an existing file, bare
 * standard-error output before set-up, and the skipped building of dropped messages. Each case
 * that needs set-up forks a child through log_in_child, which configures logging, runs its body
 * and flushes before the parent reads the files.
 */
#include "file_removal.h"
#include "launch_plan.h"
#include "log.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

using namespace testing_support;

namespace {

// config_logging runs once per process, so each case logs from a child process.
std::string log_in_child(bool debug, const std::function<void()>& body, std::string* stdout_text = nullptr) {
  TempDir dir;
  fs::path file = dir.path() / "agent.log";
  fs::path out = dir.path() / "stdout";
  pid_t pid = fork();
  if (pid == 0) {
    // Stdout is redirected before config_logging, so whatever the stdout sink writes lands in the
    // file returned through stdout_text.
    freopen(out.c_str(), "w", stdout);
    config_logging(file.string(), debug);
    body();
    // _exit skips stdio and exit handlers, so both flushes are needed or the parent could read a
    // partial file.
    agentlog::flush();
    fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (stdout_text) *stdout_text = read_file(out);
  return read_file(file);
}

TEST(Log, LineLayoutInTheFile) {
  std::string text = log_in_child(false, [] {
    LOG_WARNING("Recieved signal[{}]", 15);
    // Debug is off here, so this line must not appear; regex_match below requires the whole text
    // to be exactly the two lines.
    LOG_DEBUG("dropped at info level");
    std::thread([] {
      // This name replaces "main" in the thread bracket of the error line.
      agentlog::set_thread_name("report");
      LOG_ERROR("caf\xc3\xa9");
    }).join();
  });
  const std::regex line1(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3}\] \[WARNING\] \[processID:\d+\] \[main\] \[log_test:operator\(\):\d+\] Recieved signal\[15\]\n)"
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3}\] \[ERROR\] \[processID:\d+\] \[report\] \[log_test:operator\(\):\d+\] café\n)");
  EXPECT_TRUE(std::regex_match(text, line1)) << text;
}

// A line names the module its function belongs to, whichever of the module's files holds it.
TEST(Log, LinesNameTheModuleNotTheFile) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  // Deleting through the symlinked directory makes delete_file log its soft-link message.
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  write_file(dir.path() / "real" / "f", "x");
  std::string text = log_in_child(false, [&] {
    delete_file(dir.path() / "link" / "f");
    // The node_pids value is not valid JSON, so a decoding failure is logged.
    init_lldb_server_cmd({.root_dir = "/opt/tool", .port = 10040, .node_pids = "{not json"});
  });
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\] \[utils:delete_file:\d+\] The .* is soft links)"))) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\] \[agent:init_lldb_server_cmd:\d+\] Failed to decode node_pids)")))
      << text;
}

TEST(Log, DebugGoesToFileAndStdout) {
  std::string out;
  std::string text = log_in_child(true, [] { LOG_DEBUG("d"); LOG_INFO("i"); }, &out);
  EXPECT_NE(text.find("[DEBUG]"), std::string::npos) << text;
  EXPECT_NE(text.find("[INFO]"), std::string::npos);
  EXPECT_EQ(out.find("[DEBUG]") != std::string::npos, true) << out;
}

TEST(Log, AppendsToAnExistingFile) {
  TempDir dir;
  fs::path file = dir.path() / "agent.log";
  write_file(file, "earlier\n");
  pid_t pid = fork();
  if (pid == 0) {
    config_logging(file.string(), false);
    LOG_INFO("later");
    agentlog::flush();
    _exit(0);
  }
  int status;
  waitpid(pid, &status, 0);
  std::string text = read_file(file);
  // rfind at position 0 checks that the earlier text is still the prefix, so the file was appended
  // to, not truncated.
  EXPECT_EQ(text.rfind("earlier\n", 0), 0u) << text;
  EXPECT_NE(text.find("] later\n"), std::string::npos) << text;
}

TEST(Log, BeforeSetUpOnlyWarningsReachStandardErrorBare) {
  testing::internal::CaptureStderr();
  LOG_DEBUG("d");
  LOG_INFO("i");
  LOG_WARNING("w {}", 1);
  LOG_ERROR("e");
  // Without set-up, debug and info vanish and the rest go to standard error as the bare message
  // with a newline.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "w 1\ne\n");
}

TEST(Log, ArgumentsOfMessagesNoSinkTakesAreNeverBuilt) {
  int built = 0;
  auto costly = [&] {
    ++built;
    return std::string("x");
  };
  LOG_DEBUG("{}", costly());  // before set-up only warnings pass
  EXPECT_EQ(built, 0);
  log_in_child(false, [&] {
    LOG_DEBUG("{}", costly());
    // After fork the child has its own copy of built, so it could only report through the log.
    if (built != 0) LOG_ERROR("debug argument built at info level");
  });
  std::string text = log_in_child(false, [&] {
    LOG_DEBUG("{}", costly());
    LOG_INFO("built {}", built);
  });
  // "built 0" shows the dropped debug line never called costly in that child.
  EXPECT_NE(text.find("built 0"), std::string::npos) << text;
}

}  // namespace
