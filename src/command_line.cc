/*
 * Parses the agent's command line with glibc's getopt_long into (long name, value) pairs and
 * positional arguments, and turns every parse error into a message instead of printing or exiting.
 * ArgParser::parse rebuilds the option string and long-option table from the registered specs on
 * each call, checks choices and required options, and value() returns the last occurrence of a
 * name. CommandLine::add_options registers the agent's options before parse; process_args then
 * copies the results into its fields, and settings turns those into an AgentSettings.
 */
#include "command_line.h"

#include "constant.h"
#include "log.h"
#include "text.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>

std::optional<std::string> ArgParser::parse(int argc, char** argv) {
  // The '+' stops parsing at the first non-option, so the workload's own flags stay positional;
  // the ':' makes a missing value come back as ':' rather than '?'.
  std::string optstring = "+:";
  std::vector<option> longopts;
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    const auto& s = specs_[i];
    if (s.short_name) optstring += std::string(1, s.short_name) + (s.takes_value ? ":" : "");
    // Long options report 256 + their index so they are told apart from short letters.
    longopts.push_back({s.long_name.c_str(), s.takes_value ? required_argument : no_argument, nullptr,
                        static_cast<int>(256 + i)});
  }
  // getopt_long finds the end of the table by this all-zero entry.
  longopts.push_back({nullptr, 0, nullptr, 0});

  auto spec_name = [](const OptionSpec& s) {
    return s.short_name ? "-" + std::string(1, s.short_name) + "/--" + s.long_name : "--" + s.long_name;
  };
  auto find_short = [&](int c) -> const OptionSpec* {
    for (auto& s : specs_)
      if (s.short_name == c) return &s;
    return nullptr;
  };

  values_.clear();
  positional_.clear();
  // Keeps getopt from printing its own messages; every error is returned as text instead.
  opterr = 0;
  optind = 0;  // a full re-initialisation of glibc's getopt
  for (;;) {
    int index = -1;
    int c = getopt_long(argc, argv, optstring.c_str(), longopts.data(), &index);
    if (c == -1) break;
    if (c == '?' || c == ':') {
      std::string token = optind - 1 < argc && optind >= 1 ? argv[optind - 1] : "";
      if (c == ':') {
        // For a long option missing its value optopt holds its val, 256 plus its index; for a
        // short one it holds the letter.
        const OptionSpec* s = optopt >= 256 ? &specs_[optopt - 256] : find_short(optopt);
        return "argument " + (s ? spec_name(*s) : token) + ": expected one argument";
      }
      // An unknown short letter leaves it in optopt; an unknown long option leaves optopt at 0 and
      // falls through to the prefix count below.
      if (optopt > 0 && optopt < 256) return "unrecognized arguments: -" + std::string(1, static_cast<char>(optopt));
      // glibc reports an unknown and an ambiguous long option alike; count the prefixes.
      std::string name = token.substr(0, token.find('='));
      std::vector<std::string> matches;
      if (name.rfind("--", 0) == 0)
        for (auto& s : specs_)
          if (s.long_name.rfind(name.substr(2), 0) == 0) matches.push_back("--" + s.long_name);
      if (matches.size() > 1) return "ambiguous option: " + name + " could match " + join(matches, ", ");
      // One unambiguous prefix rejected only because it carried '=value' means a flag was given a
      // value, as in --deb=1 matching --debug.
      if (matches.size() == 1 && token.find('=') != std::string::npos)
        return "argument " + matches.front() + ": ignored explicit argument";
      return "unrecognized arguments: " + token;
    }
    const OptionSpec* s = c >= 256 ? &specs_[c - 256] : find_short(c);
    if (!s) return "unrecognized arguments: " + std::string(argv[optind - 1]);
    // A flag records an empty value, so flag() only tests that the name appeared.
    std::string value = s->takes_value ? optarg : "";
    if (!s->choices.empty() &&
        std::find(s->choices.begin(), s->choices.end(), value) == s->choices.end()) {
      std::string list;
      for (auto& ch : s->choices) list += (list.empty() ? "'" : ", '") + ch + "'";
      return "argument " + spec_name(*s) + ": invalid choice: '" + value + "' (choose from " + list + ")";
    }
    // Repeats are all kept; value() takes the last, so --port 1 --port 2 yields "2".
    values_.emplace_back(s->long_name, value);
  }
  // Everything from the first non-option on is the workload, including any dashes of its own.
  for (int i = optind; i < argc; ++i) positional_.emplace_back(argv[i]);
  for (auto& s : specs_)
    if (s.required && !value(s.long_name)) return "the following arguments are required: " + spec_name(s);
  return std::nullopt;
}

std::optional<std::string> ArgParser::value(const std::string& long_name) const {
  std::optional<std::string> last;
  for (auto& [k, v] : values_)
    if (k == long_name) last = v;
  return last;
}

bool ArgParser::flag(const std::string& long_name) const { return value(long_name).has_value(); }

void CommandLine::add_options(ArgParser& parser) {
  parser.add_option({'a', "address", true, {}});
  parser.add_option({'p', "port", true, {}});
  parser.add_option({'n', "task-name", true, {}});
  parser.add_option({'d', "debug", false, {}});
  parser.add_option({'t', "deadlock-interval", true, {}});
  parser.add_option({'m', "mode", true, {"web", "cli"}, true});
  parser.add_option({0, "node-pids", true, {}});
}

// True only with a non-empty workload and non-empty address, port, task name, mode and node-pids;
// node-pids falls back to AgentConstants::UNKNOWN when it was not given.
bool CommandLine::process_args(const ArgParser& args) {
  workload = args.positional();
  ip = args.value("address");
  port = args.value("port");
  task_name = args.value("task-name");
  debug = args.flag("debug");
  deadlock_interval = args.value("deadlock-interval").value_or("");
  mode = args.value("mode");
  node_pids = args.value("node-pids").value_or(std::string(AgentConstants::UNKNOWN));
  auto present = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  return !workload->empty() && present(ip) && present(port) && present(task_name) && present(mode) &&
         present(node_pids);
}

// Clears every field, so process_args can be run again on a fresh parse.
void CommandLine::reset() {
  workload.reset();
  ip.reset();
  port.reset();
  task_name.reset();
  debug = false;
  deadlock_interval.reset();
  mode.reset();
  node_pids.reset();
}

// Absent values become empty strings; the deadlock interval stays unset when empty, and node-pids
// when it still holds the UNKNOWN placeholder.
AgentSettings CommandLine::settings() {
  AgentSettings s{.mode = mode.value_or(""),
                  .address = ip.value_or(""),
                  .port = port.value_or(""),
                  .task_name = task_name.value_or(""),
                  .debug = debug,
                  .workload = workload.value_or(std::vector<std::string>{})};
  if (deadlock_interval && !deadlock_interval->empty()) s.deadlock_interval = deadlock_interval;
  if (node_pids && *node_pids != AgentConstants::UNKNOWN) s.node_pids = node_pids;
  return s;
}
