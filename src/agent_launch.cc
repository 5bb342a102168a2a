// The debug-server launch of the Agent: port choice, environment, command and the start-up
// test of lldb-server.
#include "agent.h"
#include "attach_pid.h"
#include "input_checks.h"
#include "job_key.h"
#include "port_use.h"
#include "rank_env.h"

#include "command_line.h"
#include "constant.h"
#include "log.h"
#include "pmi_relay.h"
#include "text.h"

#include <dlfcn.h>
#include <unistd.h>

#include <limits>
#include <sstream>

int Agent::get_lldb_server_port(int count) {
  int port = LLDB_SERVER_PORT_BASE + static_cast<int>(get_local_rank().value_or(0)) * PORT_NUM_PER_RANK + count;
  if (is_port_used(port)) {
    LOG_INFO("lldb-server port {} is in used, try again.", port);
    return -1;
  }
  return port;
}

Environment Agent::init_lldb_server_env() {
  Environment env = current_environment();
  env.erase("LD_PRELOAD");
  std::vector<std::string> preload;
  if (void* probe = ::dlopen("libstdc++.so.6.0.30", RTLD_NOW | RTLD_LOCAL))
    ::dlclose(probe);
  else
    preload.push_back((root_dir / "libstdc++.so").string());
  preload.push_back((root_dir / "libvostra.so").string());
  env["LD_PRELOAD"] = join(preload, ":");
  env["ROOT_DIR"] = master_directory.string();  // where the collection socket lies
  env["DYLD_INSERT_LIBRARIES"] = "/dev/null";
  // The library makes the workload end with the debug server that started it, or with the
  // agent when both went before the workload ran.
  std::error_code no_server, no_self;
  auto server = std::filesystem::canonical(root_dir / "lldb-server", no_server);
  auto self = std::filesystem::read_symlink("/proc/self/exe", no_self);
  if (!no_server && !no_self) {
    env["VOSTRA_DEBUG_SERVER"] = server.string();
    env["VOSTRA_AGENT"] = std::to_string(::getpid()) + ":" + self.string();
  }
  std::string interval = CommandLine::deadlock_interval.value_or("");
  if (timings_.deadlock_scale != 1 && !interval.empty())
    interval = std::to_string(static_cast<double>(*natural_value(interval)) * timings_.deadlock_scale);
  env["DEADLOCK_INTERVAL"] = interval;
  if (pmi_relay_) {
    // The workload's PMI client takes a port when it finds no descriptor.
    env.erase("PMI_FD");
    env["PMI_PORT"] = pmi_relay_->address();
  }

  auto library_path = env.find("LD_LIBRARY_PATH");
  if (library_path != env.end()) {
    std::string value = library_path->second;
    env.erase(library_path);
    if (!value.empty()) {
      std::vector<std::string> entries;
      std::stringstream in(value);
      for (std::string entry; std::getline(in, entry, ':');)
        if (auto t = trim(entry); !t.empty()) entries.push_back(t);
      if (!entries.empty()) entries.erase(entries.begin());
      env["LD_LIBRARY_PATH"] = join(entries, ":");
    }
  }
  return env;
}

std::vector<std::string> Agent::init_lldb_server_cmd(const std::string& path, int port) {
  std::vector<std::string> cmd{path + "/lldb-server", "g", "0.0.0.0:" + std::to_string(port)};
  const std::string node_pids = CommandLine::node_pids.value_or(std::string(AgentConstants::UNKNOWN));
  if (node_pids == AgentConstants::UNKNOWN) {
    cmd.push_back("--");
    for (auto& w : CommandLine::workload.value_or(std::vector<std::string>{})) cmd.push_back(w);
    return cmd;
  }
  auto fail = [this](const std::string& report) {
    porting->update_rank_info("", report, 2);
    return std::vector<std::string>{};
  };
  Json map;
  try {
    map = Json::parse(node_pids);
  } catch (const Json::exception& e) {
    LOG_ERROR("Failed to decode node_pids: {}.", e.what());
    return fail(e.what());
  }
  LOG_INFO("Attach mode, node_pids: {}", to_json_text(map));
  const auto found_host = get_hostname();
  if (!found_host) {
    LOG_ERROR("Failed to get hostname.");
    return fail("Failed to get hostname.");
  }
  const std::string& host = *found_host;
  const long index = get_local_rank().value_or(0);
  std::string lookup_error;
  if (!map.is_object())
    lookup_error = "node_pids is not a JSON object";
  else if (!map.contains(host))
    lookup_error = "no member for host " + host;
  else if (!map[host].is_array())
    lookup_error = "the member for host " + host + " is not an array";
  else if (index < 0 || static_cast<std::size_t>(index) >= map[host].size())
    lookup_error = "no element at local rank " + std::to_string(index) + " for host " + host;
  if (!lookup_error.empty()) {
    LOG_ERROR("Failed to get attach pid: {}.", lookup_error);
    return fail(lookup_error);
  }
  const Json& element = map[host][static_cast<std::size_t>(index)];
  if (!element.is_string() || !is_pid(element.get<std::string>())) {
    LOG_ERROR("Attach pid is invalid: {}.", element.is_string() ? element.get<std::string>() : to_json_text(element));
    return fail("Attach pid is invalid.");
  }
  auto pid = natural_value(element.get<std::string>());
  set_attach_pid(static_cast<pid_t>(std::min<unsigned long long>(*pid, std::numeric_limits<pid_t>::max())));
  cmd.push_back("--attach");
  cmd.push_back(element.get<std::string>());
  return cmd;
}

void Agent::start_pmi_relay() {
  // An attached workload has its own connection to the launcher already.
  if (CommandLine::node_pids.value_or(std::string(AgentConstants::UNKNOWN)) != AgentConstants::UNKNOWN) return;
  try {
    pmi_relay_ = PmiRelay::from_environment();
  } catch (const std::system_error& e) {
    LOG_ERROR("No PMI relay: {}.", e.what());
  }
  if (pmi_relay_) LOG_INFO("PMI relay for the workload on {}", pmi_relay_->address());
}

bool Agent::launch_workload() {
  become_subreaper();
  start_pmi_relay();
  Environment env = init_lldb_server_env();
  std::string last_error;
  auto interrupted = [this] { return "interrupted by signal " + std::to_string(signalled_.load()); };
  for (int count = 0; count < PORT_NUM_PER_RANK; ++count) {
    if (signalled_) {
      last_error = interrupted();
      LOG_ERROR("No debug server: {}.", last_error);
      break;
    }
    int port = -1;
    try {
      port = get_lldb_server_port(count);
    } catch (const std::system_error& e) {
      last_error = e.what();
      LOG_ERROR("Failed to launch lldbserver: {}.", last_error);
      break;
    }
    if (port == -1) continue;
    auto cmd = init_lldb_server_cmd(root_dir.string(), port);
    if (cmd.empty()) return false;
    try {
      lldb_server_process = std::make_unique<ChildProcess>(cmd, env);
    } catch (const std::system_error& e) {
      LOG_ERROR("Failed to launch lldbserver: {}.", e.what());
      porting->update_rank_info("", e.what(), 2);
      return false;
    }
    std::string out, err;
    bool running = lldb_server_process->communicate(timings_.launch_test, out, err);
    if (running && !signalled_) {
      LOG_INFO("Success to launch lldbserver, cmd: {}.", join(cmd, " "));
      lldb_server_process->drain_in_background();
      lldb_server_port = port;
      porting->update_rank_info(port, "", 1);
      return true;
    }
    lldb_server_process.reset();
    // A debug server that failed may have started the workload already; it must not run on.
    reap_adopted_children(Seconds(1));
    if (signalled_) {
      last_error = interrupted();
      LOG_ERROR("No debug server: {}.", last_error);
      break;
    }
    last_error = to_valid_utf8(err);
    if (err.find("Address already in use") != std::string::npos) {
      // Taken between the test and the debug server's own bind (another job, another node's
      // master on a shared host): the next port of the range may do, as for a taken port.
      LOG_INFO("lldb-server port {} was taken before the debug server could bind it, try again.", port);
      continue;
    }
    if (!err.empty()) {
      LOG_ERROR("Failed to launch lldbserver: {}.", last_error);
      break;
    }
  }
  porting->update_rank_info("", last_error, 2);
  return false;
}

