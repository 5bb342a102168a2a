// The debug-server launch of the Agent: it runs the launch plan (launch_plan.h), with the PMI
// relay under MPICH's launcher, and the start-up test of lldb-server.
#include "agent.h"
#include "attach_pid.h"
#include "input_checks.h"
#include "job_key.h"
#include "port_use.h"
#include "rank_env.h"

#include "constant.h"
#include "launch_plan.h"
#include "log.h"
#include "pmi_relay.h"
#include "text.h"

void Agent::start_pmi_relay() {
  // An attached workload has its own connection to the launcher already.
  if (settings_.node_pids) return;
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
  Environment env = init_lldb_server_env(
      current_environment(), {.root_dir = root_dir,
                              .master_directory = master_directory,
                              .deadlock_interval = settings_.deadlock_interval,
                              .deadlock_scale = timings_.deadlock_scale,
                              .pmi_address = pmi_relay_ ? std::optional(pmi_relay_->address()) : std::nullopt});
  std::string last_error;
  auto interrupted = [this] { return "interrupted by signal " + std::to_string(signalled_.load()); };
  for (int count = 0; count < PORT_NUM_PER_RANK; ++count) {
    if (signalled_) {
      last_error = interrupted();
      LOG_ERROR("No debug server: {}.", last_error);
      break;
    }
    std::optional<int> free_port;
    try {
      free_port = get_lldb_server_port(get_local_rank().value_or(0), count);
    } catch (const std::system_error& e) {
      last_error = e.what();
      LOG_ERROR("Failed to launch lldbserver: {}.", last_error);
      break;
    }
    if (!free_port) continue;
    const int port = *free_port;
    auto plan = init_lldb_server_cmd(
        {.root_dir = root_dir.string(),
         .port = port,
         .workload = settings_.workload,
         .node_pids = settings_.node_pids,
         .host = settings_.node_pids ? get_hostname() : std::nullopt,
         .local_rank = get_local_rank().value_or(0)});
    if (plan.failure) {
      porting->update_rank_info("", *plan.failure, 2);
      return false;
    }
    if (plan.attach_pid) set_attach_pid(*plan.attach_pid);
    const std::vector<std::string>& cmd = plan.argv;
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

