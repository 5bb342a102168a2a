// The per-rank agent: start-up, run and exit sequence, the debug-server launch, and on the
// node's local master the collection server and the report loops that drain its buffers.
#pragma once

#include "porting_client.h"
#include "server.h"
#include "trace_pool.h"
#include "utils.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Every wait of the agent. The shipped binary uses the defaults; tests inject shorter ones.
struct AgentTimings {
  Seconds launch_test{5};        // the debug server must stay up this long to count as started
  Seconds attempt_interval{0.5}; // pause after each failed connection probe
  Seconds exit_interval{3};      // pause between checks of the trace pool at exit
  Seconds exit_timeout{60};      // limit of the exit drain
  Seconds linger{300};           // after main's sequence, five times the exit drain's limit
  Seconds report_interval{1};    // trace groups and deadlock reports
  Seconds status_interval{5};    // merged rank status
  Seconds forward_retry{1};      // between connection attempts to the local master
};

class Agent {
 public:
  static constexpr std::size_t BUFFER_CAPACITY = 100;
  static constexpr const char* SOCKET_FILE = "server.sock";
  static constexpr int LLDB_SERVER_PORT_BASE = 10000;
  static constexpr int PORT_NUM_PER_RANK = 40;
  static constexpr double LLDB_SERVER_COMMUNICATE_TIMEOUT = 5;
  static constexpr int MPI_ERROR_FLAG_NUM = 74;
  static constexpr int ATTEMPT_TIMES = 3;
  static constexpr double ATTEMPT_INTERVAL = 0.5;
  static constexpr double EXIT_INTERVAL = 3;
  static constexpr double EXIT_TIMEOUT = 60;
  static constexpr std::size_t BATCH_LIMIT = 256;

  explicit Agent(AgentTimings timings = {});
  ~Agent();
  Agent(const Agent&) = delete;

  bool initialize();
  void run();
  void quit(int signum);
  void clear_env();
  void add_signal_handlers();
  void make_work_directory();

  // Web-mode set-up of the local master: the posting library, then the probe.
  bool try_to_connect_porting();

  // Debug-server launch.
  bool launch_workload();
  int get_lldb_server_port(int count);
  Environment init_lldb_server_env();
  std::vector<std::string> init_lldb_server_cmd(const std::string& path, int port);

  // Report loops of the local master.
  static Json parse_trace(std::string_view trace);
  [[noreturn]] void report();
  void report_group_info();
  void report_deadlock_info();
  [[noreturn]] void report_start_status();
  void report_status_once();
  void check_trace_pool(Seconds timeout);

  // What ends the process: kills the debug server and removes the collection socket.
  void shutdown();

  const AgentTimings timings;
  std::unique_ptr<ChildProcess> lldb_server_process;
  std::filesystem::path root_dir;
  std::filesystem::path work_directory;
  std::unique_ptr<TracePool> buffer;
  std::unique_ptr<TextList> status_buffer;
  std::unique_ptr<TextList> deadlock_buffer;
  std::unique_ptr<AgentServer> uds_server;
  std::unique_ptr<PortingClient> porting;
  // Created during initialisation, started by run(), then detached.
  std::function<void()> uds_server_thread, report_thread, thread;
  int lldb_server_port = -1;

 private:
  // A post from the main thread: a failure is logged, never ends the run.
  bool post_rank_status(const Json& port, const std::string& msg, int status);
  void wait_lldb_server();
  void start_background(const std::function<void()>& body, const char* name);

  std::atomic<bool> signalled_{false};
};

// The whole process: parse, check, initialise, run, linger. Returns the exit status.
int agent_main(int argc, char** argv, const AgentTimings& timings);
