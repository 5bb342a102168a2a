// The per-rank agent. This file: entry, start-up, run and exit sequence; the debug-server
// launch is in agent_launch.cc, the report loops in reporter.cc.
#include "agent.h"

#include "attach_pid.h"
#include "file_removal.h"
#include "command_line.h"
#include "constant.h"
#include "input_checks.h"
#include "job_key.h"
#include "log.h"
#include "proc_info.h"
#include "rank_env.h"
#include "restful_client.h"
#include "rpc_client.h"
#include "text.h"
#include "work_directory.h"

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <iostream>

namespace fs = std::filesystem;

Agent::Agent() : Agent(AgentSettings{}, Timings{}, Parts{}) {}

Agent::Agent(Timings t, Parts parts) : Agent(AgentSettings{}, t, std::move(parts)) {}

Agent::Agent(AgentSettings settings, Timings t) : Agent(std::move(settings), t, Parts{}) {}

Agent::Agent(AgentSettings settings, Timings t, Parts parts)
    : settings_(std::move(settings)),
      timings_(t),
      root_dir(std::move(parts.root_dir)),
      work_directory(std::move(parts.work_directory)),
      master_directory(std::move(parts.master_directory)),
      porting(std::move(parts.porting)),
      collector(std::move(parts.collector)) {
  if (porting && collector) make_reporter();
}

Agent::~Agent() {
  reporter_.reset();
  clear_env();
}


void Agent::make_reporter() {
  reporter_ = std::make_unique<Reporter>(*porting, *collector,
                                         Reporter::Timings{.report_interval = timings_.report_interval,
                                                           .status_interval = timings_.status_interval,
                                                           .status_gather = timings_.status_gather,
                                                           .exit_interval = timings_.exit_interval});
}

void Agent::add_signal_handlers() {
  install_signal_handler([this](int signum) { quit(signum); });
}

void Agent::quit(int signum) {
  LOG_WARNING("Recieved signal[{}]", signum);
  signalled_ = signum;
  clear_env();
}

void Agent::clear_env() {
  if (lldb_server_process) lldb_server_process->kill();
}

void Agent::shutdown() {
  clear_env();
  pmi_relay_.reset();
  close_collection_socket();
}

void Agent::close_collection_socket() {
  // The publication first: a rank that reads it finds the socket it names.
  if (master_publication) master_publication->withdraw();
  if (collector && collector->server()) collector->server()->remove_socket_file();
}

void Agent::make_work_directory() {
  work_directory_lock = claim_work_directory(work_directory, WorkDirectoryLock::required);
}

void Agent::choose_work_directory(long global_rank) {
  const std::string name = "rank" + std::to_string(global_rank);
  work_directory = root_dir / name;
  try {
    make_work_directory();
  } catch (const WorkDirectoryTaken& taken) {
    // Another job's agent lives there, or another user owns it: this job's own level, which
    // no other job uses, and where this node's ranks find the local master by its publication.
    moved_because = taken.what();
    work_directory = job_directory(root_dir, job_key) / name;
    UniqueFd job;
    try {
      job = make_job_directory(root_dir, job_key);
    } catch (const std::exception& e) {
      throw WorkDirectoryError(std::string(taken.what()) + ", and " + e.what());
    }
    work_directory_lock = claim_work_directory(job.get(), work_directory, WorkDirectoryLock::if_any);
  }
}

std::unique_ptr<PortingClient> Agent::make_channel(const std::string& address, Forwarding forwarding,
                                                  const std::string& cert_dir) {
  if (settings_.mode == "web")
    return std::make_unique<RestfulClient>(address, settings_.port, std::move(forwarding), settings_.task_name,
                                           cert_dir, timings_.forward_retry);
  return std::make_unique<RpcClient>(address, settings_.port, std::move(forwarding), settings_.task_name, cert_dir,
                                     timings_.forward_retry);
}

void Agent::tell_master_once(const std::string& address, const std::string& why) {
  try {
    auto lookup = std::make_unique<MasterPublicationLookup>(root_dir, publication_path(root_dir, job_key, host_name));
    Forwarding once(std::move(lookup), /*waits=*/false);
    make_channel(address, std::move(once), (root_dir / "tavorin").string())->update_rank_info("", why, 2);
  } catch (const std::exception& e) {
    LOG_DEBUG("No local master to tell: {}", e.what());
  }
}

void Agent::say_master_failed(const std::string& reason, int status) {
  if (!local_master_ || master_publication || job_key.empty()) return;
  try {
    publish_master_failure(root_dir, job_key, host_name, reason, global_rank_, status);
  } catch (const std::exception& e) {
    LOG_DEBUG("The node's ranks can't be told that this local master failed: {}", e.what());
  }
}

bool Agent::initialize() {
  add_signal_handlers();
  root_dir = get_work_directory();
  const bool local_master = local_master_ = is_local_master();
  const auto global_rank = global_rank_ = get_global_rank();
  host_name = get_hostname().value_or("");
  job_key = get_job_key(host_name);
  std::string cert_dir = (root_dir / "tavorin").string();
  // The address the user meant: "127.0.0.010" is 127.0.0.10 to every resolver we hand it to.
  const std::string address = normalized_ipv4(settings_.address);

  Forwarding forwarding = Forwarding::none();
  if (!local_master) {
    if (!global_rank) {
      // Without a global rank this rank has no work directory to wait in.
      LOG_ERROR("failed to get global rank: local rank {} is set, but no global rank variable is",
                get_local_rank().value_or(0));
      return false;
    }
    // Its own directory before the wait: a root it can't write ends it now, with the reason,
    // instead of leaving it waiting for a local master that failed the same way.
    try {
      choose_work_directory(*global_rank);
    } catch (const WorkDirectoryError& e) {
      tell_master_once(address, e.what());
      throw;
    }
    forwarding =
        Forwarding(std::make_unique<MasterPublicationLookup>(root_dir, publication_path(root_dir, job_key, host_name)));
  }
  try {
    porting = make_channel(address, std::move(forwarding), cert_dir);
  } catch (const MasterFailed& e) {
    // Nobody will take this rank's reports: it says why, here and in its own log, and ends as
    // its master does.
    LOG_ERROR("{}", e.what());
    config_logging((work_directory / "agent.log").string(), settings_.debug);
    LOG_ERROR("{}; no local master will take this rank's reports", e.what());
    if (e.status != 0) throw;
    return false;
  }
  // The local master's collection and its report loops, before its posts start: the delivery
  // counts what it loses with theirs.
  if (local_master) {
    collector = std::make_unique<Collector>(timings_.pool_capacity);
    make_reporter();
  }
  if (settings_.mode == "web" && local_master) {
    start_delivery();
    bool ready = false;
    try {
      ready = porting->ready() && try_to_connect_porting();
    } catch (const std::exception& e) {
      LOG_ERROR("Web-mode set-up failed: {}", e.what());
    }
    if (!ready) {
      LOG_ERROR("{}", std::string(MPI_ERROR_FLAG_NUM, '-'));
      LOG_ERROR("Failed to access the porting server.");
      failure_reason_ = "Failed to access the porting server.";
      return false;
    }
  } else if (local_master) {
    start_delivery();
  }

  if (!global_rank) {
    porting->update_rank_info(nullptr, "failed to get global rank", 2);
    failure_reason_ = "failed to get global rank";
    return false;
  }

  std::string socket;
  if (local_master) {
    try {
      choose_work_directory(*global_rank);
      // In the directory just claimed, through its descriptor: never where its name leads now.
      const fs::path held = held_directory_path(work_directory_lock.get());
      config_logging((held / "agent.log").string(), settings_.debug);
      // Rank counts that can't be read only mean the node can't judge a hang alone.
      const RankReading node_ranks = get_local_rank_count();
      if (node_ranks.unreadable) LOG_WARNING("No hang diagnosis on this node: {}", *node_ranks.unreadable);
      if (node_ranks.value) reporter_->diagnose_hangs(*node_ranks.value);
      socket = (work_directory / SOCKET_FILE).string();
      collector->listen((held / SOCKET_FILE).string(), reporter_->collection_hooks());
      try {
        master_publication = publish_master(root_dir, job_key, host_name, socket, *global_rank);
      } catch (const std::exception& e) {
        throw WorkDirectoryError(e.what());  // the job's level of the work directories
      }
    } catch (const std::exception& e) {
      // It knows its channel: the server hears why this rank has no debug server.
      porting->update_rank_info("", e.what(), 2);
      throw;
    }
    master_directory = work_directory;
  } else {
    config_logging((held_directory_path(work_directory_lock.get()) / "agent.log").string(), settings_.debug);
    master_directory = fs::path(porting->server_path).parent_path();
  }
  if (moved_because)
    LOG_INFO("Work directory {}: {}", work_directory.string(), *moved_because);
  if (local_master)
    LOG_INFO("Host {}, job {}: rank {} is this node's local master, collecting at {}", host_name, job_key,
             *global_rank, socket);
  else
    LOG_INFO("Host {}, job {}: rank {} forwards to the local master at {}", host_name, job_key, *global_rank,
             porting->server_path);
  return true;
}

void Agent::start_delivery() {
  // Every peer of the node holds a descriptor here: take what the system allows.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  porting->start_delivery({.retry_first = timings_.retry_first, .retry_last = timings_.retry_last}, &reporter_->loss());
}

void Agent::start_background() {
  if (!reporter_) return;
  collector->start();
  reporter_->start();
}

void Agent::run() {
  start_background();
  if (!launch_workload()) {
    pmi_relay_.reset();
    // A local master keeps its directory: the node's other ranks may still need the socket.
    if (!collector) work_directory_lock.reset();
    return;
  }
  wait_lldb_server();
  clear_env();
  // Whatever the debug server started and left behind came to us: it ends with the run.
  reap_adopted_children(Seconds(2));
  pmi_relay_.reset();
  if (reporter_) reporter_->check_trace_pool(timings_.exit_timeout);
  // The job's run is over: a new run's peers must never reach this lingering master, while
  // the connections already open go on.
  close_collection_socket();
  // Nor does the next job need to move aside for a lingering agent: its rank may take rank<N>
  // again, as a restarted agent always could.
  work_directory_lock.reset();
}

namespace {
// The workload's process: the attached one, or the one the debug server started.
std::optional<pid_t> workload_pid(pid_t debug_server) {
  if (auto attached = attach_pid()) return *attached;
  auto children = children_of(debug_server);
  if (children.empty()) return std::nullopt;
  return children.front();
}

// True while the process is stopped by its tracer: the user's debugger holds it.
bool in_tracing_stop(pid_t pid) { return process_stat_field(pid, 3) == "t"; }
}  // namespace

void Agent::wait_lldb_server() {
  // Besides the debug server's end: the workload's stops in the debugger, which the hang
  // diagnosis must tell from a deadlock, and, on a rank that forwards, the local master's
  // socket, which a new master may replace.
  std::optional<bool> paused;
  bool master_lost = false, master_failed = false;
  auto next_look = Clock::now();
  while (lldb_server_process->running()) {
    std::vector<pollfd> fds;
    if (lldb_server_process->exit_fd() >= 0) fds.push_back({lldb_server_process->exit_fd(), POLLIN, 0});
    // A local master whose collection failed takes no report of its node any more.
    if (collector) fds.push_back({collector->failure_fd(), POLLIN, 0});
    const int forward_fd = master_lost ? -1 : porting->forward_fd();
    if (forward_fd >= 0) fds.push_back({forward_fd, POLLIN, 0});
    auto deadline = std::min(next_look, Clock::now() + std::chrono::milliseconds(fds.empty() ? 100 : 1000));
    main_poll(fds, deadline);
    reap_ended_children(lldb_server_process->pid());
    if (collector)
      if (auto why = collector->failure()) throw FatalError("The collection of this node's reports failed: " + *why);
    if (forward_fd >= 0 && fds.back().revents) {
      LOG_WARNING("The local master closed its connection; connecting to it again");
      porting->drop_forwarding();
      master_lost = true;
    }
    // A forward that failed part-way dropped its connection: a clean one is needed.
    if (!master_lost && !master_failed && porting->forwards() && porting->forward_fd() < 0) master_lost = true;
    if (Clock::now() < next_look) continue;
    next_look = Clock::now() + std::chrono::duration_cast<Clock::duration>(timings_.forward_retry);
    try {
      if (master_lost && !master_failed && porting->reconnect_forwarding()) {
        master_lost = false;
        LOG_INFO("Connected to the local master again; its status is sent again");
        porting->resend_status();
        paused.reset();  // the new master learns the state too
      }
    } catch (const MasterFailed& e) {
      LOG_ERROR("{}; this rank's reports stay unsent", e.what());
      master_failed = true;
    }
    if (auto pid = workload_pid(lldb_server_process->pid())) {
      bool now_paused = in_tracing_stop(*pid);
      if (paused != now_paused) {
        paused = now_paused;
        report_state(*pid, now_paused);
      }
    }
  }
}

void Agent::report_state(pid_t pid, bool paused) {
  std::string text = "operation:state;rank:" + std::to_string(global_rank_.value_or(-1)) + ";pid:" +
                     std::to_string(pid) + ";state:" + (paused ? "paused" : "running");
  if (!reporter_) {
    porting->forward_trace(text);
    return;
  }
  // A full pool gives up its oldest trace, which may be a rank's activity: counted as any.
  if (auto lost = collector->buffer().append(std::move(text))) reporter_->loss().add_trace_text(*lost, "pool");
}

bool Agent::try_to_connect_porting() {
  // One deadline for all attempts: a server that takes a request and never answers holds the
  // probe no longer. A signal meanwhile is handled at once, and the sequence goes on.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timings_.probe_timeout);
  for (int attempt = 0; attempt < ATTEMPT_TIMES; ++attempt) {
    auto answer = porting->probe(deadline);
    if (!answer) {
      LOG_ERROR("The porting server did not answer the connection probe within {} s", timings_.probe_timeout.count());
      return false;
    }
    if (*answer) return true;
    main_sleep(timings_.attempt_interval);
  }
  return false;
}

int agent_main(int argc, char** argv, const AgentTimings& timings) {
  agentlog::set_thread_name("main");
  ArgParser parser("agent");
  CommandLine::add_options(parser);
  if (auto reason = parser.parse(argc, argv)) {
    std::cerr << "usage: " << parser.program() << "\n" << parser.program() << ": error: " << *reason << std::endl;
    return 2;
  }
  // Never deleted: its threads, never joined, use it through the linger until the process ends.
  static Agent* agent = nullptr;
  // What ends the process at once: said as it asks, told to the node's ranks, then the exit.
  auto end = [&](const FatalError& e) {
    const int status = std::clamp(e.status, 1, 255);
    switch (e.saying) {
      case FatalError::Saying::stopped:
        // Asked to stop before anything of this rank ran: nothing to linger for.
        LOG_WARNING("Stopped: {}", e.what());
        break;
      case FatalError::Saying::error:
        std::cerr << "agent: " << e.what() << std::endl;
        if (agentlog::configured()) LOG_ERROR("agent: {}", e.what());
        break;
      case FatalError::Saying::said:
        // This rank's local master ended at once, say: so does this rank, with its status.
        break;
    }
    if (agent && e.saying != FatalError::Saying::said) agent->say_master_failed(e.what(), status);
    // A local master's status 2 is on its way to the server: a moment to get there.
    if (agent && e.saying == FatalError::Saying::error && agent->has_reporting_client())
      agent->reporting_client().flush(timings.final_flush);
    if (agent) agent->shutdown();
    return status;
  };
  try {
    [&] {
      if (!CommandLine::process_args(parser)) return;
      if (!pre_check_for_agent_input()) return;
      agent = new Agent(CommandLine::settings(), timings);
      if (!agent->initialize()) {
        agent->say_master_failed(0);
        return;
      }
      agent->run();
    }();
  } catch (const FatalError& e) {
    return end(e);
  } catch (const std::exception& e) {
    // Nothing else should escape a stage; what does ends the process as a FatalError would.
    return end(FatalError(e.what()));
  }
  main_sleep(timings.linger);
  if (agent && agent->collection() && agent->collection()->server())
    while (agent->collection()->server()->open_connections() > 0) main_sleep(Seconds(0.2));
  // What was handed over to be posted gets a few seconds more to reach the server; what still
  // hasn't is said, since nothing is retried after this.
  if (agent && agent->has_reporting_client() && !agent->reporting_client().flush(timings.final_flush)) {
    if (auto left = agent->reporting_client().undelivered()) LOG_WARNING("At exit, {}", *left);
  }
  if (agent) agent->shutdown();
  return 0;
}
