// The per-rank agent: its start-up, run and exit sequence (agent.cc) and the debug-server launch
// (agent_launch.cc, which runs the plan of launch_plan.h); on the node's local master it owns the
// collection and the Reporter that drains it. agent_main() runs one; tests build one from parts.
#pragma once

#include "child_process.h"
#include "collector.h"
#include "node_master.h"
#include "pmi_relay.h"
#include "porting_client.h"
#include "reporter.h"
#include "settings.h"
#include "signal_wait.h"
#include "unique_fd.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class Agent {
 public:
  static constexpr std::size_t BUFFER_CAPACITY = 100;
  static constexpr const char* SOCKET_FILE = "server.sock";
  static constexpr double LLDB_SERVER_COMMUNICATE_TIMEOUT = 5;
  static constexpr int MPI_ERROR_FLAG_NUM = 74;
  static constexpr int ATTEMPT_TIMES = 3;
  static constexpr double ATTEMPT_INTERVAL = 0.5;
  static constexpr double EXIT_INTERVAL = 3;
  static constexpr double EXIT_TIMEOUT = 60;
  static constexpr double REPORT_INTERVAL = 1;  // trace groups and deadlock reports
  static constexpr double STATUS_INTERVAL = 5;  // merged rank status
  static constexpr double FORWARD_RETRY = 1;    // between looks at the local master's connection
  static constexpr double STATUS_GATHER = 0.2;  // a status that came waits this long for others
  static constexpr double RETRY_FIRST = 1;      // the first pause while the server doesn't answer
  static constexpr double RETRY_LAST = 8;       // the longest such pause
  static constexpr double FINAL_FLUSH = 5;      // what is still to post gets this long at exit
  // The whole connection probe: its attempts, each bounded by its connect time of 3 s, and
  // their pauses. A server that takes a request and never answers holds it no longer.
  static constexpr double PROBE_TIMEOUT = 12;

  // Every wait of the agent, from the constants above. The shipped binary keeps these; the
  // test build shortens them.
  struct Timings {
    Seconds launch_test{LLDB_SERVER_COMMUNICATE_TIMEOUT};
    Seconds attempt_interval{ATTEMPT_INTERVAL};
    Seconds exit_interval{EXIT_INTERVAL};
    Seconds exit_timeout{EXIT_TIMEOUT};
    Seconds linger{EXIT_TIMEOUT * 5};
    Seconds report_interval{REPORT_INTERVAL};
    Seconds status_interval{STATUS_INTERVAL};
    Seconds forward_retry{FORWARD_RETRY};
    Seconds status_gather{STATUS_GATHER};
    Seconds retry_first{RETRY_FIRST};
    Seconds retry_last{RETRY_LAST};
    Seconds final_flush{FINAL_FLUSH};
    Seconds probe_timeout{PROBE_TIMEOUT};
    // Scales the lock-wait interval handed to the interception library, so hang tests
    // don't wait ten real seconds.
    double deadlock_scale = 1;
    // Not a wait: tests shrink the trace pool to put the collection under real pressure.
    std::size_t pool_capacity = BUFFER_CAPACITY;
  };

  // What initialize() would make, given instead (tests and benchmarks).
  struct Parts {
    std::unique_ptr<PortingClient> porting;
    std::filesystem::path root_dir;
    std::filesystem::path work_directory;
    std::unique_ptr<Collector> collector;  // a local master's buffers
    std::filesystem::path master_directory;  // the local master's work directory: ROOT_DIR
  };

  // `settings`: what the command line says.
  Agent(AgentSettings settings, Timings timings);
  Agent(AgentSettings settings, Timings timings, Parts parts);
  // Default settings: for tests of parts that don't read them.
  Agent();
  Agent(Timings timings, Parts parts);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  bool initialize();
  void run();
  void quit(int signum);
  // Kills the debug server, if there is one; doesn't wait for it.
  void clear_env();
  void add_signal_handlers();
  // Makes `work_directory` fresh and holds it until the run is over; throws WorkDirectoryTaken
  // when a live agent holds it or another user owns it.
  void make_work_directory();

  // Web-mode set-up of the local master: the posting library, then the probe.
  bool try_to_connect_porting();

  // Debug-server launch.
  bool launch_workload();
  // Under MPICH's launcher: keeps its PMI descriptor and relays the workload's PMI to it.
  void start_pmi_relay();

  // This rank's workload entered (paused) or left tracing stop: a state trace for the server.
  void report_state(pid_t pid, bool paused);
  // Step 1 of run() on the local master: the accept loop, the report and status threads.
  void start_background();

  // What ends the process: kills the debug server and removes the collection socket.
  void shutdown();
  // A local master that has not published its socket says, where its node's ranks look for
  // it, that it failed, why (or the reason initialize() gave) and the exit `status` it ends
  // with, so that they stop waiting. Nothing on any other rank, or where it can't be written.
  void say_master_failed(const std::string& reason, int status);
  void say_master_failed(int status) { say_master_failed(failure_reason_, status); }

  // The running debug server and its port, once launch_workload() has succeeded.
  ChildProcess* debug_server() { return lldb_server_process.get(); }
  std::optional<int> debug_server_port() const { return lldb_server_port; }
  PortingClient& reporting_client() { return *porting; }
  bool has_reporting_client() const { return porting != nullptr; }
  Collector* collection() { return collector.get(); }
  // The local master's report loops; nothing on any other rank.
  Reporter* reporter() { return reporter_.get(); }

 private:
  // The local master's posts leave the main thread from here on.
  void start_delivery();
  // The report loops of the local master, once its channel and collection are there.
  void make_reporter();
  // Until the debug server ends. Throws FatalError when the local master's collection failed:
  // nothing of its node is collected any more.
  void wait_lldb_server();
  // <root>/rank<N>, or this job's own level when that one is taken; logs which, once it can.
  void choose_work_directory(long global_rank);
  // The local master's socket goes, and its publication with it, so no later rank finds it.
  void close_collection_socket();
  // The channel of the command line's mode, forwarding as `forwarding` says.
  std::unique_ptr<PortingClient> make_channel(const std::string& address, Forwarding forwarding,
                                              const std::string& cert_dir);
  // A rank whose own directory can't be made tells its local master, when that one is there
  // now, why it has no debug server; it doesn't wait for one.
  void tell_master_once(const std::string& address, const std::string& why);

  const AgentSettings settings_;
  const Timings timings_;
  std::unique_ptr<ChildProcess> lldb_server_process;
  std::filesystem::path root_dir;
  std::filesystem::path work_directory;
  UniqueFd work_directory_lock;  // held until the run is over (a local master: its socket gone)
  std::optional<std::string> moved_because;  // why work_directory is on the job's own level
  std::filesystem::path master_directory;
  // Who this rank is, read once by initialize(): what the way out uses must not be read again.
  bool local_master_ = false;
  std::optional<long> global_rank_;
  std::string host_name, job_key;
  std::unique_ptr<MasterPublication> master_publication;  // the local master's, while its socket is there
  std::string failure_reason_;  // why initialize() returned false, for the node's ranks
  std::unique_ptr<PortingClient> porting;
  // The trace pool, the status and deadlock buffers and the collection server.
  std::unique_ptr<Collector> collector;
  std::optional<int> lldb_server_port;
  std::atomic<int> signalled_{0};  // the last signal quit() handled, 0 before any
  std::unique_ptr<PmiRelay> pmi_relay_;  // ends with the run: the workload is gone then
  // Declared last: its threads are stopped and joined first, while what they use still exists.
  std::unique_ptr<Reporter> reporter_;
};

using AgentTimings = Agent::Timings;

// The whole process: parse, check, initialise, run, linger. Returns the exit status.
int agent_main(int argc, char** argv, const AgentTimings& timings);
