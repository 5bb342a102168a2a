// Helpers every stage uses: descriptor ownership, the rank environment, the input checks,
// careful file removal, the port and process-id tests, the debug-server child process,
// the main thread's signal-aware waits and the key-password call.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// Move-only owner of one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// ---- input checks ----

// Carries the user's message of a failed input check.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr unsigned long long MIN_SSH_PORT = 1;
constexpr unsigned long long MAX_SSH_PORT = 65535;
constexpr unsigned long long MIN_DEADLOCK_INTERVAL = 10;
constexpr unsigned long long MAX_DEADLOCK_INTERVAL = 60;
constexpr std::size_t MAX_TASK_NAME_LENGTH = 64;
constexpr std::size_t MAX_WORKLOAD_PATH_LENGTH = 4096;

bool check_param_is_natural_integer(std::string_view text);
// Value of a natural number of any length; saturates at the type's maximum.
std::optional<unsigned long long> natural_value(std::string_view text);

void check_deadlock_interval(std::string_view interval);
void check_task_name(std::string_view name);
void check_port(std::string_view port);
void check_ip(std::string_view ip);
void pre_check_workload(const std::vector<std::string>& workload);

// ---- rank environment ----

// A rank variable that holds text other than a decimal integer.
class RankVariableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::optional<std::string> get_env(const char* var);
std::optional<long> to_integer(const std::optional<std::string>& text);
std::optional<long> get_local_rank();
std::optional<long> get_global_rank();
std::optional<long> get_local_rank_count();
std::optional<long> get_global_rank_count();
bool is_master_rank(std::optional<long> rank);
bool is_local_master();
bool is_global_master();
// Global rank of this node's local rank 0; the global rank must be present.
long get_local_master();
bool is_multi_rank();
bool is_multi_node();

std::string get_hostname();
// The process id that lldb-server attaches to; -1 until attach mode sets it.
void set_attach_pid(long pid);
long attach_pid();
long get_pid();

std::filesystem::path get_executable_directory();
std::filesystem::path get_work_directory();

// ---- files ----
void delete_dir(const std::filesystem::path& path);
void delete_file(const std::filesystem::path& path);
bool check_soft_links(const std::filesystem::path& path);
// The collection socket's own removal: delete_file's care, for a socket instead of a file.
void delete_socket_file(const std::filesystem::path& path);

// ---- ports and process ids ----
bool check_port_is_used(int port, const std::string& host = "localhost");
bool check_pid(std::string_view pid_str);

// ---- key password ----
// The 64-byte buffer GetChar fills, password first and zero bytes after; empty on failure.
// Throws when the library can't be loaded or has no GetChar.
std::vector<char> decrypt_key_password(std::string work_path, const std::string& so_path,
                                       std::size_t command_len = 64);
// Overwrites a secret before it is released.
void wipe(std::vector<char>& secret);

// ---- the main thread's waits ----
// SIGINT and SIGTERM are blocked in every thread and read on the main thread through a
// signalfd; each wait below runs the handler for a signal that arrives and then goes on
// for its remaining time.
void install_signal_handler(std::function<void(int)> handler);
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
// Waits until `fd` is readable (true) or `deadline` passes (false); fd < 0 waits for the deadline.
bool main_wait(int fd, std::optional<Clock::time_point> deadline);
void main_sleep(Seconds duration);

// ---- child processes ----
using Environment = std::map<std::string, std::string>;
Environment current_environment();

// One child started without a shell, its stdout and stderr on pipes. The owner kills and
// reaps it when destroyed.
class ChildProcess {
 public:
  // Throws std::system_error with the reason when the program can't be started.
  ChildProcess(const std::vector<std::string>& argv, const Environment& env);
  ChildProcess(ChildProcess&&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Readable once the child has ended.
  int exit_fd() const { return pidfd_.get(); }
  bool running();
  // Reads both pipes until the child ends or `timeout` passes; true when still running.
  bool communicate(Seconds timeout, std::string& out, std::string& err);
  // Hands both pipes to a detached thread that discards what the child writes.
  void drain_in_background();
  void kill();  // SIGKILL, no wait; harmless once the child has ended
  // Reaps the child if it has ended; its wait status, or nothing while it runs.
  std::optional<int> try_reap();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  UniqueFd pidfd_;
  UniqueFd out_;
  UniqueFd err_;
};

std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string trim(std::string_view text);
std::string_view trim_view(std::string_view text);
// Invalid sequences replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
