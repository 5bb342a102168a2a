// The command-line parse and input checks on arbitrary arguments (separated by NUL bytes).
#include "command_line.h"
#include "input_checks.h"
#include "log.h"

#include <cstdint>
#include <string>
#include <vector>

// Splits the input at NUL bytes into arguments after a leading "agent", so "a\0b" gives
// {"agent","a","b"} and empty input gives one empty argument, then builds a null-terminated argv,
// registers options and resets CommandLine before parsing. Logging is switched off and the input
// pre-check runs only when parse returns false and process_args returns true.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"agent"};
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  args.push_back(current);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ArgParser parser("agent");
  CommandLine::add_options(parser);
  CommandLine::reset();
  if (!parser.parse(static_cast<int>(args.size()), argv.data()) && CommandLine::process_args(parser)) {
    agentlog::logger().set_level(spdlog::level::off);
    pre_check_for_agent_input();
  }
  return 0;
}
