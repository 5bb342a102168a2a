// The process-wide command-line values (CommandLine) and the parser that fills them.
// Written once by the main thread before any other thread starts; agent_main reads them once
// into the AgentSettings it hands on, and the input checks read them.
#pragma once

#include "settings.h"

#include <optional>
#include <string>
#include <vector>

// Options a holder declares; the parser is built from them.
struct OptionSpec {
  char short_name;  // 0 when the option has only a long form
  std::string long_name;
  bool takes_value;
  std::vector<std::string> choices;  // allowed values, empty for any
  bool required = false;
};

class ArgParser {
 public:
  explicit ArgParser(std::string program) : program_(std::move(program)) {}
  void add_option(OptionSpec option) { specs_.push_back(std::move(option)); }
  // Parses argv: the reason of a syntax error, or nothing. The caller says it, as
  // "usage: <program>" and "<program>: error: <reason>" on standard error, and ends with status 2.
  std::optional<std::string> parse(int argc, char** argv);
  const std::string& program() const { return program_; }
  std::optional<std::string> value(const std::string& long_name) const;
  bool flag(const std::string& long_name) const;
  const std::vector<std::string>& positional() const { return positional_; }

 private:
  std::string program_;
  std::vector<OptionSpec> specs_;
  std::vector<std::pair<std::string, std::string>> values_;
  std::vector<std::string> positional_;
};

class CommandLine {
 public:
  static inline std::optional<std::vector<std::string>> workload;
  static inline std::optional<std::string> ip;
  static inline std::optional<std::string> port;
  static inline std::optional<std::string> task_name;
  static inline bool debug = false;
  static inline std::optional<std::string> deadlock_interval;
  static inline std::optional<std::string> mode;
  static inline std::optional<std::string> node_pids;

  static void add_options(ArgParser& parser);
  // Copies the parsed values; true only when every required value is present and non-empty.
  static bool process_args(const ArgParser& args);
  static void reset();
  // The parsed values as the agent takes them.
  static AgentSettings settings();
};

