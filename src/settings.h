// What the command line says, read once: agent_main makes it from the parse and hands it to the
// Agent, which hands on what its parts need. Nothing else reads the command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct AgentSettings {
  std::string mode;       // "web" or "cli": the channel to the porting server
  std::string address;    // the porting server's, as the user wrote it
  std::string port;       // the porting server's
  std::string task_name;
  bool debug = false;     // debug lines in the log
  std::optional<std::string> deadlock_interval;  // the lock-wait interval the library reports after
  std::optional<std::string> node_pids;          // attach mode: {"host": ["pid", ...]}; absent: launch mode
  std::vector<std::string> workload;             // launch mode: the program and its arguments
};
