/*
 * Tests the agent's command line in three layers: syntax parsing with its exact error texts, the
 * completeness verdict and the settings taken from the parsed values, and the whole agent
 * process's exit status, standard error and timing. The parse helper registers the options, resets
 * CommandLine's static state and parses. It runs process_args only when the syntax was accepted.
 * Tests read the results from CommandLine's static members afterwards, so each parse replaces what
 * the last one left.
 */
#include "command_line.h"
#include "input_checks.h"
#include "test_support.h"

#include <gtest/gtest.h>

using namespace testing_support;

namespace {

// error carries the parser's reason when the syntax is rejected; complete stays false then,
// because process_args never runs.
struct Parsed {
  std::optional<std::string> error;
  bool complete = false;
};

Parsed parse(std::vector<std::string> args) {
  // argv[0] must be the program name, so the options start at index 1 as in a real main.
  args.insert(args.begin(), "agent");
  std::vector<char*> argv;
  // Pointers are taken only after the insert, so args no longer reallocates and every pointer
  // stays valid through parse and process_args.
  for (auto& a : args) argv.push_back(a.data());
  // A trailing null terminates the array like the argv a real main receives.
  argv.push_back(nullptr);
  ArgParser parser("agent");
  CommandLine::add_options(parser);
  // Without the reset, values from the previous test's parse would still be set and could hide a
  // missing option.
  CommandLine::reset();
  Parsed p;
  p.error = parser.parse(static_cast<int>(args.size()), argv.data());
  // false here means the syntax was fine but a required value is missing or empty.
  if (!p.error) p.complete = CommandLine::process_args(parser);
  return p;
}

// Everything from /bin/app on, including "-x" and "--y", must go to the workload untouched. An
// unset deadlock interval reads "" and unset node pids read "unknown".
TEST(CommandLine, WorkloadIsEverythingFromTheFirstNonOption) {
  auto p = parse({"-a", "1.2.3.4", "-p", "80", "-n", "t", "-m", "cli", "/bin/app", "-x", "--y"});
  ASSERT_FALSE(p.error);
  EXPECT_TRUE(p.complete);
  EXPECT_EQ(*CommandLine::workload, (std::vector<std::string>{"/bin/app", "-x", "--y"}));
  EXPECT_EQ(*CommandLine::ip, "1.2.3.4");
  EXPECT_EQ(*CommandLine::port, "80");
  EXPECT_EQ(*CommandLine::deadlock_interval, "");
  EXPECT_EQ(*CommandLine::node_pids, "unknown");
  EXPECT_FALSE(CommandLine::debug);
}

TEST(CommandLine, ValueFormsAndPrefixes) {
  // Covers "--opt=value", a value attached to a short flag ("-p80") and abbreviated long names
  // ("--addr", "--task").
  auto p = parse({"--addr=1.2.3.4", "-p80", "--task", "t", "--mode=web", "-d", "--node-pids", "{}", "-t", "15", "/bin/a"});
  ASSERT_FALSE(p.error) << *p.error;
  EXPECT_TRUE(p.complete);
  EXPECT_EQ(*CommandLine::ip, "1.2.3.4");
  EXPECT_EQ(*CommandLine::port, "80");
  EXPECT_EQ(*CommandLine::task_name, "t");
  EXPECT_EQ(*CommandLine::mode, "web");
  EXPECT_EQ(*CommandLine::node_pids, "{}");
  EXPECT_EQ(*CommandLine::deadlock_interval, "15");
  EXPECT_TRUE(CommandLine::debug);
}

// The settings the agent takes: what wasn't given is absent, "unknown" node pids is launch mode.
TEST(CommandLine, SettingsAreWhatWasGiven) {
  ASSERT_TRUE(parse({"-a", "1.2.3.4", "-p", "80", "-n", "t", "-m", "cli", "/bin/app", "-x"}).complete);
  AgentSettings plain = CommandLine::settings();
  EXPECT_EQ(plain.mode, "cli");
  EXPECT_EQ(plain.address, "1.2.3.4");
  EXPECT_EQ(plain.port, "80");
  EXPECT_EQ(plain.task_name, "t");
  EXPECT_FALSE(plain.debug);
  EXPECT_FALSE(plain.deadlock_interval);
  EXPECT_FALSE(plain.node_pids);
  EXPECT_EQ(plain.workload, (std::vector<std::string>{"/bin/app", "-x"}));
  ASSERT_TRUE(parse({"-a", "h", "-p", "1", "-n", "t", "-m", "web", "-d", "-t", "15", "--node-pids", "{}", "/a"}).complete);
  AgentSettings all = CommandLine::settings();
  EXPECT_EQ(all.mode, "web");
  EXPECT_TRUE(all.debug);
  EXPECT_EQ(all.deadlock_interval, "15");
  EXPECT_EQ(all.node_pids, "{}");
  ASSERT_TRUE(parse({"-a", "h", "-p", "1", "-n", "t", "-m", "cli", "--node-pids", "unknown", "/a"}).complete);
  EXPECT_FALSE(CommandLine::settings().node_pids) << "launch mode";
}

TEST(CommandLine, MissingOrEmptyValuesAreIncomplete) {
  // Each case parses without a syntax error, yet process_args must report it incomplete; the last
  // case gives node pids as an empty string.
  const std::vector<std::vector<std::string>> cases = {
      {"-p", "80", "-n", "t", "-m", "cli", "/bin/a"},                          // no address
      {"-a", "1.1.1.1", "-p", "80", "-n", "t", "-m", "cli"},                   // no workload
      {"-a", "", "-p", "80", "-n", "t", "-m", "cli", "/bin/a"},                // empty address
      {"-a", "1.1.1.1", "-p", "80", "-n", "t", "-m", "cli", "--node-pids", "", "/bin/a"},
  };
  for (auto& c : cases) {
    auto p = parse(c);
    EXPECT_FALSE(p.error) << *p.error;
    // The case's size is printed to tell the failing case apart.
    EXPECT_FALSE(p.complete) << c.size();
  }
}

TEST(CommandLine, SyntaxErrorsHaveAReason) {
  // "--d" is ambiguous because two long options start with it; "--debug=1" fails because that flag
  // takes no value.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-h", "-m", "cli"}, "unrecognized arguments: -h"},
      {{"--bogus", "-m", "cli"}, "unrecognized arguments: --bogus"},
      {{"--d", "-m", "cli"}, "ambiguous option: --d could match --debug, --deadlock-interval"},
      {{"-m", "cli", "-a"}, "argument -a/--address: expected one argument"},
      {{"-m", "cli", "--node-pids"}, "argument --node-pids: expected one argument"},
      {{"-a", "1.1.1.1"}, "the following arguments are required: -m/--mode"},
      {{"-m", "gui"}, "argument -m/--mode: invalid choice: 'gui' (choose from 'web', 'cli')"},
      {{"-m", "cli", "--debug=1"}, "argument --debug: ignored explicit argument"},
  };
  for (auto& [args, reason] : cases) {
    auto p = parse(args);
    ASSERT_TRUE(p.error) << reason;
    EXPECT_EQ(*p.error, reason);
  }
}

TEST(InputChecks, FirstFailureIsLoggedToStandardError) {
  // The parse must succeed, since range checks belong to pre_check_for_agent_input. Exactly one
  // line, the port's, is expected on standard error.
  ASSERT_FALSE(parse({"-a", "300.1.1.1", "-p", "0", "-n", "t", "-m", "cli", "/bin/a"}).error);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(pre_check_for_agent_input());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid port number. Enter an integer ranging from 1 to 65535.\n");
}

// The whole process: a syntax error ends it at once with status 2; a failed check or a
// missing value only after the linger, with status 0.
TEST(AgentProcess, SyntaxErrorsAndChecks) {
  AgentRoot root(false);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Syntax errors exit with 2 and print the usage line plus the reason. A missing address exits 0
  // with nothing on standard error. A task name starting with a period fails its check.
  const std::vector<Case> cases = {
      {{"-h"}, 2, "usage: agent\nagent: error: unrecognized arguments: -h\n"},
      {{"-a", "1.1.1.1", "/bin/a"}, 2, "usage: agent\nagent: error: the following arguments are required: -m/--mode\n"},
      {{"-p", "80", "-n", "t", "-m", "cli", "/bin/a"}, 0, ""},
      {{"-a", "1.1.1.1", "-p", "80", "-n", ".t", "-m", "cli", "/bin/a"}, 0,
       "The task name can contain 1 to 64 characters, including only letters, digits, and special characters _-+.() "
       "and cannot start with a period (.).\n"},
  };
  for (auto& c : cases) {
    std::vector<std::string> argv{root.agent().string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto start = std::chrono::steady_clock::now();
    // linger=1 makes every non-syntax path wait about a second, which the timing checks below tell
    // apart from the immediate exit of status 2.
    Process agent(argv, with_timings({}, "linger=1"));
    auto status = agent.wait(10000ms);
    auto took = std::chrono::steady_clock::now() - start;
    // An empty status means the agent was still running after the 10 s wait.
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, c.status);
    EXPECT_EQ(agent.err(), c.err);
    if (c.status == 2)
      EXPECT_LT(took, 900ms) << "a syntax error must not linger";
    else
      EXPECT_GE(took, 1000ms) << "other paths linger";
  }
}

}  // namespace
