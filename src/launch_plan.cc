/*
 * Turns a rank's inputs into what starting lldb-server needs: a port to try, an environment
 * derived from the agent's own, and an argv that either launches the workload after "--" or
 * attaches to a pid taken from a per-host JSON map. No function keeps state, so a caller tries
 * another port by calling again with the next count.
 */
#include "launch_plan.h"

#include "json.h"
#include "log.h"
#include "porting_client.h"
#include "text.h"
#include "input_checks.h"
#include "port_use.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <sstream>

std::optional<int> get_lldb_server_port(long local_rank, int count) {
  // Each local rank owns a block of PORT_NUM_PER_RANK ports: local rank 2 trying count 3 gets
  // 10000 + 80 + 3 = 10083.
  int port = LLDB_SERVER_PORT_BASE + static_cast<int>(local_rank) * PORT_NUM_PER_RANK + count;
  if (check_port_is_used(port)) {
    LOG_INFO("lldb-server port {} is in used, try again.", port);
    return std::nullopt;
  }
  return port;
}

Environment init_lldb_server_env(Environment env, const ServerEnvironmentInputs& in) {
  // LD_PRELOAD is rebuilt, not extended: the bundled libstdc++.so goes first only when dlopen
  // can't load the named libstdc++ here, and libvostra.so always comes last.
  env.erase("LD_PRELOAD");
  std::vector<std::string> preload;
  if (void* probe = ::dlopen("libstdc++.so.6.0.30", RTLD_NOW | RTLD_LOCAL))
    ::dlclose(probe);
  else
    preload.push_back((in.root_dir / "libstdc++.so").string());
  preload.push_back((in.root_dir / "libvostra.so").string());
  env["LD_PRELOAD"] = join(preload, ":");
  env["ROOT_DIR"] = in.master_directory.string();  // where the collection socket lies
  env["DYLD_INSERT_LIBRARIES"] = "/dev/null";
  // The library makes the workload end with the debug server that started it, or with the
  // agent when both went before the workload ran.
  std::error_code no_server, no_self;
  auto server = std::filesystem::canonical(in.root_dir / "lldb-server", no_server);
  auto self = std::filesystem::read_symlink("/proc/self/exe", no_self);
  if (!no_server && !no_self) {
    env["VOSTRA_DEBUG_SERVER"] = server.string();
    env["VOSTRA_AGENT"] = std::to_string(::getpid()) + ":" + self.string();
  }
  // The variable is set even when empty; a scale other than 1 multiplies it, so "30" at 0.5
  // becomes std::to_string(15.0), that is "15.000000".
  std::string interval = in.deadlock_interval.value_or("");
  if (in.deadlock_scale != 1 && !interval.empty())
    interval = std::to_string(static_cast<double>(*natural_value(interval)) * in.deadlock_scale);
  env["DEADLOCK_INTERVAL"] = interval;
  if (in.pmi_address) {
    // The workload's PMI client takes a port when it finds no descriptor.
    env.erase("PMI_FD");
    env["PMI_PORT"] = *in.pmi_address;
  }

  // The entries are split on ':', trimmed and stripped of empties, and the first one is dropped:
  // "a::b:c" becomes "b:c". An empty value removes the variable altogether.
  auto library_path = env.find("LD_LIBRARY_PATH");
  if (library_path != env.end()) {
    std::string value = library_path->second;
    env.erase(library_path);
    if (!value.empty()) {
      std::vector<std::string> entries;
      std::stringstream stream(value);
      for (std::string entry; std::getline(stream, entry, ':');)
        if (auto t = trim(entry); !t.empty()) entries.push_back(t);
      if (!entries.empty()) entries.erase(entries.begin());
      env["LD_LIBRARY_PATH"] = join(entries, ":");
    }
  }
  return env;
}

ServerCommand init_lldb_server_cmd(const ServerCommandInputs& in) {
  std::vector<std::string> cmd{in.root_dir + "/lldb-server", "g", "0.0.0.0:" + std::to_string(in.port)};
  if (!in.node_pids) {
    cmd.push_back("--");
    for (auto& w : in.workload) cmd.push_back(w);
    return {.argv = std::move(cmd)};
  }
  auto fail = [](const std::string& report) { return ServerCommand{.failure = report}; };
  Json map;
  try {
    map = Json::parse(*in.node_pids);
  } catch (const Json::exception& e) {
    LOG_ERROR("Failed to decode node_pids: {}.", e.what());
    return fail(e.what());
  }
  LOG_INFO("Attach mode, node_pids: {}", to_json_text(map));
  if (!in.host) {
    LOG_ERROR("Failed to get hostname.");
    return fail("Failed to get hostname.");
  }
  const std::string& host = *in.host;
  const long index = in.local_rank;
  std::string lookup_error;
  // Each check guards the next, so map[host] is indexed only once it is known to exist and be an
  // array; the failure names the first check that failed.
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
  // With node_pids {"n1": ["41", "42"]}, host n1 and local rank 1, this is "42", which follows
  // --attach exactly as given.
  const Json& element = map[host][static_cast<std::size_t>(index)];
  if (!element.is_string() || !check_pid(element.get<std::string>())) {
    LOG_ERROR("Attach pid is invalid: {}.", element.is_string() ? element.get<std::string>() : to_json_text(element));
    return fail("Attach pid is invalid.");
  }
  auto pid = natural_value(element.get<std::string>());
  cmd.push_back("--attach");
  cmd.push_back(element.get<std::string>());
  // The parsed pid is capped at the largest pid_t so the narrowing can't wrap; argv keeps the
  // original text.
  return {.argv = std::move(cmd),
          .attach_pid = static_cast<pid_t>(std::min<unsigned long long>(*pid, std::numeric_limits<pid_t>::max()))};
}
