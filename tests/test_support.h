// Helpers for process-level tests: temp roots laid out like an installed agent, processes
// run in their own process group and always killed, and a reference server per test.
#pragma once

#include "porting_client.h"
#include "utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& text);
// Polls `ready` every 20 ms until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds timeout);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// SIGKILLs a process and everything below it.
void kill_tree(pid_t root);

// SIGKILLs every process whose environment has `name`=`value` and also defines `also`.
void kill_processes_with_env(const std::string& name, const char* value, const std::string& also);

// A process in its own process group, output to files; the group is killed on destruction.
class Process {
 public:
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env_changes = {},
          const fs::path& out_dir = {});
  ~Process();
  Process(const Process&) = delete;
  pid_t pid() const { return pid_; }
  // The exit status (or 128 + signal) once ended within `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();
  void signal(int sig);
  void kill_group();
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  fs::path out_path_, err_path_;
  std::optional<TempDir> own_dir_;
};

// A temp agent root: bin/agent (the test build with short timings), lldb-server and the libraries.
class AgentRoot {
 public:
  explicit AgentRoot(bool with_certs = true);
  const fs::path& path() const { return dir_.path(); }
  fs::path agent() const { return path() / "bin" / "agent"; }
  fs::path rank_dir(int rank) const { return path() / ("rank" + std::to_string(rank)); }
  fs::path server_dir() const { return path() / "porting-server"; }

 private:
  TempDir dir_;
};

// The reference server on 127.0.0.1 with an ephemeral port.
class PortingServer {
 public:
  explicit PortingServer(const fs::path& cert_dir, std::vector<std::string> extra = {});
  int port() const { return port_; }
  // Every recorded payload (parsed JSON lines).
  std::vector<std::map<std::string, std::string>> records() const;
  std::vector<std::string> payloads(const std::string& destination) const;

 private:
  TempDir dir_;
  std::optional<Process> process_;
  int port_ = -1;
};

// Rank variables of Open MPI for one agent.
std::map<std::string, std::string> ompi_ranks(int global, int local, int local_size = 1, int world_size = 1);
// Timings of the test build of the agent.
std::map<std::string, std::string> with_timings(std::map<std::string, std::string> env, const std::string& timings);

std::string test_app();  // a tiny C program built by the suite: sleeps argv[1] seconds

// ---- Unix sockets, as the local master's peers and in its place ----
UniqueFd connect_unix(const fs::path& path);  // empty on failure
void send_all(int fd, const std::string& text);
// What arrives on `fd` until `done` holds for it, the peer closes, or `timeout` passes.
std::string receive_until(int fd, const std::function<bool(const std::string&)>& done,
                          std::chrono::milliseconds timeout);
// Until one whole rank-status payload has arrived.
std::string receive_status(int fd, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

// A listening socket where a rank's local master would be.
class UnixListener {
 public:
  explicit UnixListener(const fs::path& path);
  UniqueFd accept();

 private:
  UniqueFd fd_;
};

// Records every payload instead of posting it; may be told to throw for its first posts.
class RecordingClient : public PortingClient {
 public:
  RecordingClient() : PortingClient("127.0.0.1", "80", "", "t") {}
  bool post_to_porting(const std::string& interface, const Json& data) override;
  std::vector<std::pair<std::string, Json>> taken();
  std::vector<std::pair<std::string, std::string>> texts();
  void throw_first(int posts);
  int throws_remaining();

 private:
  std::mutex mutex_;
  int throws_left_ = 0;
  std::vector<std::pair<std::string, Json>> posts_;
};

}  // namespace testing_support
