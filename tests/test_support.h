// Helpers for process-level tests: temp roots laid out like an installed agent, processes
// run in their own process group and always killed, and a reference server per test.
#pragma once

#include "porting_client.h"
#include "child_process.h"
#include "text.h"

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

// A TCP socket bound to `port` of 127.0.0.1 (0: an ephemeral one), not listening yet, and its
// port; nothing when a socket holds the port (one in TIME_WAIT doesn't).
struct LoopbackSocket {
  UniqueFd fd;
  int port = 0;
};
std::optional<LoopbackSocket> bind_loopback(int port = 0);
// A TCP port on 127.0.0.1 that nothing listens on now, for a server that comes later.
int unused_port();

class TempDir {
 public:
  // Under the system's temp directory, or under `parent`.
  explicit TempDir(const fs::path& parent = {});
  ~TempDir();
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// SIGKILLs a process and everything below it.
void kill_tree(pid_t root);

// The process table as a user sees it (children_of is the agent's own): whether a process
// still runs (not a zombie), and what its descriptors point to ("3" -> "/path" or "socket:[123]").
bool process_alive(pid_t pid);
std::map<int, std::string> fd_targets(pid_t pid);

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

// A temp agent root: bin/agent (the test build with short timings), lldb-server and the libraries;
// under `parent` when given (a directory every node of a cluster sees).
class AgentRoot {
 public:
  explicit AgentRoot(bool with_certs = true, const fs::path& parent = {});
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
  explicit PortingServer(const fs::path& cert_dir, std::vector<std::string> extra = {}, bool quiet = true);
  int port() const { return port_; }
  std::string out() const { return process_->out(); }  // what it printed
  // Every recorded payload (parsed JSON lines).
  std::vector<std::map<std::string, std::string>> records() const;
  std::vector<std::string> payloads(const std::string& destination) const;
  // Stops it as a user would (SIGTERM); what it said on standard error, its counts included.
  std::string stop();

 private:
  TempDir dir_;
  std::optional<Process> process_;
  int port_ = -1;
};

// The environment of a running process (empty once it has ended).
std::map<std::string, std::string> environment_of(pid_t pid);

// Rank variables of Open MPI for one agent, with Open MPI's job id: this test process's pid.
std::map<std::string, std::string> ompi_ranks(int global, int local, int local_size = 1, int world_size = 1);
// The job key of the agents started with ompi_ranks() ("ompi.<pid>").
std::string test_job_key();
// Timings of the test build of the agent.
std::map<std::string, std::string> with_timings(std::map<std::string, std::string> env, const std::string& timings);

std::string test_app();

// Runs `body` in a forked child and returns its exit status (128 + signal when killed): for
// tests that change process-wide state (limits, seccomp filters, signal masks).
int in_child(const std::function<int()>& body);
// From now on the system call `nr` fails with `error` in this process (a seccomp filter).
void deny_syscall(long nr, int error);  // a tiny C program built by the suite: sleeps argv[1] seconds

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
  // The connection on which a rank's status arrives, with what came on it; a rank's other
  // connections (its traces) are taken and read meanwhile, and kept in `others`.
  std::pair<UniqueFd, std::string> accept_status(std::vector<UniqueFd>& others,
                                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

 private:
  UniqueFd fd_;
};

// A lookup for a client that waits in a test's thread: it answers `path`, or asks `inner`, until
// `patience` has passed, then throws, so that a master that never comes fails the test instead of
// holding it (a future's destructor waits for that thread).
class GivesUp : public MasterLookup {
 public:
  GivesUp(std::unique_ptr<MasterLookup> inner, std::chrono::seconds patience)
      : inner_(std::move(inner)), until_(std::chrono::steady_clock::now() + patience) {}
  GivesUp(std::string path, std::chrono::seconds patience)
      : path_(std::move(path)), until_(std::chrono::steady_clock::now() + patience) {}
  std::optional<std::string> find() override {
    if (std::chrono::steady_clock::now() > until_) throw std::runtime_error("no local master found in time");
    return inner_ ? inner_->find() : std::optional<std::string>(path_);
  }
  int wake_fd() override { return inner_ ? inner_->wake_fd() : -1; }

 private:
  std::unique_ptr<MasterLookup> inner_;
  std::string path_;
  std::chrono::steady_clock::time_point until_;
};

// A listening socket in the place of the local master of rank `rank`, at <root>/rank<rank>/server.sock,
// and its word, where a local master of this test's job on this host publishes it.
class StandInMaster {
 public:
  StandInMaster(const AgentRoot& root, int rank);
  UniqueFd accept() { return listener_.accept(); }
  std::pair<UniqueFd, std::string> accept_status(std::vector<UniqueFd>& others) { return listener_.accept_status(others); }

 private:
  UnixListener listener_;
};

// A channel that records every payload's text instead of posting it; may be told to throw for
// its first posts.
class RecordingChannel : public Channel {
 public:
  PostOutcome post(const std::string& destination, const std::string& text) override;
  std::vector<std::pair<std::string, std::string>> texts();
  void throw_first(int posts);
  int throws_remaining();

 private:
  std::mutex mutex_;
  int throws_left_ = 0;
  std::vector<std::pair<std::string, std::string>> posts_;
};

// A reporting client of the local master whose channel records.
class RecordingClient : public PortingClient {
 public:
  RecordingClient();
  // What was posted, read back.
  std::vector<std::pair<std::string, Json>> taken();
  std::vector<std::pair<std::string, std::string>> texts() { return channel_->texts(); }
  void throw_first(int posts) { channel_->throw_first(posts); }
  int throws_remaining() { return channel_->throws_remaining(); }

 private:
  RecordingChannel* channel_;  // owned by the base, as long as this is
};

}  // namespace testing_support
