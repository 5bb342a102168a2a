// The debug server's launch plan, as functions of their inputs: the port a rank tries, the
// environment lldb-server starts with and its command (launch the workload or attach to it).
// The Agent's launch_workload() runs the plan and reports what fails.
#pragma once

#include "child_process.h"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

constexpr int LLDB_SERVER_PORT_BASE = 10000;
constexpr int PORT_NUM_PER_RANK = 40;

// Port `count` of the range of local rank `local_rank`; nothing while something else holds it.
// Throws std::system_error when the test itself can't be made. The launch plan keeps the
// system's names of these three, now functions of their inputs instead of the Agent's state.
std::optional<int> get_lldb_server_port(long local_rank, int count);

struct ServerEnvironmentInputs {
  std::filesystem::path root_dir;          // where lldb-server and the libraries lie
  std::filesystem::path master_directory;  // where the local master's collection socket lies
  std::optional<std::string> deadlock_interval;  // the user's lock-wait interval
  double deadlock_scale = 1;               // scales that interval (tests)
  std::optional<std::string> pmi_address;  // the PMI relay's, under MPICH's launcher
};
// The debug server's environment, made from the agent's own `inherited` one.
Environment init_lldb_server_env(Environment inherited, const ServerEnvironmentInputs& in);

struct ServerCommandInputs {
  std::string root_dir;                   // where lldb-server lies
  int port = 0;
  std::vector<std::string> workload;      // launch mode: the program and its arguments
  std::optional<std::string> node_pids;   // attach mode: {"host": ["pid of local rank 0", ...]}
  std::optional<std::string> host;        // this node's name, the key into node_pids
  long local_rank = 0;
};
struct ServerCommand {
  std::vector<std::string> argv;          // empty when there is none
  std::optional<pid_t> attach_pid;        // attach mode: the process it attaches to
  std::optional<std::string> failure;     // why there is none: what the server is told
};
// The debug server's command; a node_pids map that gives this rank no valid pid is logged and
// gives a failure instead.
ServerCommand init_lldb_server_cmd(const ServerCommandInputs& in);
