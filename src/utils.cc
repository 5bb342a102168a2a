/*
 * Gathers the agent's helpers. Input checks throw InputError, ranks are read from the environment
 * variables of several launchers, and file and socket removal refuses symbolic links. There are
 * also a key-password loader, main-thread waits that dispatch SIGINT and SIGTERM through a
 * signalfd, a fork-and-exec child with piped output, and UTF-8 checks. install_signal_handler
 * blocks those signals and must run before other threads start so they all inherit the mask;
 * main_poll, main_wait and main_sleep then deliver the signals whenever the main thread blocks.
 * ChildProcess waits through main_poll too, so a long communicate still answers signals.
 */
#include "utils.h"

#include "log.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <regex>
#include <system_error>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    // The descriptor is gone even when close reports EINTR; never retry.
    ::close(fd_);
  }
  fd_ = fd;
}

// ---------------------------------------------------------------- input checks

bool check_param_is_natural_integer(std::string_view text) {
  // Accepts one or more ASCII digits only: no sign, space or separator, and no length limit, so
  // very long numbers pass here.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<unsigned long long> natural_value(std::string_view text) {
  if (!check_param_is_natural_integer(text)) return std::nullopt;
  unsigned long long value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A digit string too big for unsigned long long saturates to its maximum, so the range checks
  // reject it instead of seeing a wrapped value.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<unsigned long long>::max();
  return value;
}

namespace {
bool natural_in_range(std::string_view text, unsigned long long lo, unsigned long long hi) {
  auto v = natural_value(text);
  // Both bounds are inclusive; text that isn't digits fails too.
  return v && *v >= lo && *v <= hi;
}
}  // namespace

void check_deadlock_interval(std::string_view interval) {
  // An empty interval means none was given and is accepted.
  if (interval.empty()) return;
  if (!natural_in_range(interval, MIN_DEADLOCK_INTERVAL, MAX_DEADLOCK_INTERVAL))
    throw InputError("Invalid lock wait timeout. Enter an integer ranging from 10 to 60.");
}

void check_task_name(std::string_view name) {
  // The first character class leaves out the period; e.g. "job.1" matches, ".job" does not, and 65
  // characters is one too many.
  static const std::regex pattern("[A-Za-z0-9_+\\-()][A-Za-z0-9_+\\-().]{0,63}");
  if (!std::regex_match(name.begin(), name.end(), pattern))
    throw InputError(
        "The task name can contain 1 to 64 characters, including only letters, digits, and special characters "
        "_-+.() and cannot start with a period (.).");
}

void check_port(std::string_view port) {
  // Unlike the interval, an empty port fails, since natural_value rejects empty text.
  if (!natural_in_range(port, MIN_SSH_PORT, MAX_SSH_PORT))
    throw InputError("Invalid port number. Enter an integer ranging from 1 to 65535.");
}

void check_ip(std::string_view ip) {
  // regex_match requires the whole text to be four dotted segments, each 0 to 255.
  static const std::regex pattern(
      "((25[0-5]|2[0-4][0-9]|[01]?[0-9]{1,2})\\.){3}(25[0-5]|2[0-4][0-9]|[01]?[0-9]{1,2})");
  if (!std::regex_match(ip.begin(), ip.end(), pattern))
    throw InputError("Invalid IPv4 address format. Expected: x.x.x.x (0-255 per segment)");
}

void pre_check_workload(const std::vector<std::string>& workload) {
  if (workload.empty()) throw InputError("Workload is empty or type error.");
  // Only the first element is checked here; the rest of the list is not looked at.
  const std::string& first = workload.front();
  if (first.empty()) throw InputError("Workload cannot be empty");
  static const std::regex allowed("[A-Za-z0-9_\\-./]+");
  // The allowed set has no space or shell character, so the first element must be a plain path of
  // letters, digits and _ - . /.
  if (first.size() > MAX_WORKLOAD_PATH_LENGTH || !std::regex_match(first, allowed))
    throw InputError("Workload contains invalid characters");
  auto space = first.find(' ');
  std::string program = first.substr(0, space);
  std::string params = space == std::string::npos ? "" : first.substr(space + 1);
  // The program must be absolute with no relative step; e.g. "/opt/run" passes, "run" and
  // "/opt/../run" fail.
  bool bad = program.empty() || program.front() != '/' || program.find("../") != std::string::npos ||
             program.find("./") != std::string::npos;
  for (std::string_view token : {";", "|", "`", "$", "&&", "||", ">", "<", "\n", "\r", "&", "'", "\""})
    bad = bad || params.find(token) != std::string::npos;
  if (bad)
    throw InputError(
        "Invalid workload. An absolute path should be input and the parameter cannot contain double vertical bars "
        "(||), double ampersands (&&), or the characters ;|`$><");
}

// ---------------------------------------------------------------- rank environment

std::optional<std::string> get_env(const char* var) {
  // Unset gives nothing; a variable set to an empty value gives an empty string, which read_rank
  // skips.
  const char* value = std::getenv(var);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<long> to_integer(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = trim(*text);
  std::string_view digits = t;
  // The sign is set aside so from_chars parses bare digits and the digit check applies; e.g. " -12
  // " trims to "-12", parses 12 and returns -12.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  long value = 0;
  const char* begin = t.data() + (t.size() - digits.size());
  auto [ptr, ec] = std::from_chars(begin, t.data() + t.size(), value);
  // Rejects empty input, a lone sign, any non-digit, trailing bytes and values beyond long.
  if (digits.empty() || !check_param_is_natural_integer(digits) || ec != std::errc() || ptr != t.data() + t.size())
    throw RankVariableError("\"" + *text + "\" is not a decimal integer");
  return t.front() == '-' ? -value : value;
}

namespace {
std::optional<long> read_rank(std::initializer_list<const char*> vars) {
  for (const char* var : vars) {
    auto value = get_env(var);
    // Variables are tried in order and the first non-empty one decides, even if a later one
    // disagrees; a malformed first one throws instead of falling through.
    if (!value || value->empty()) continue;
    try {
      return to_integer(value);
    } catch (const RankVariableError&) {
      // Rethrown with the variable's name, so the message says which setting is bad.
      throw RankVariableError(std::string("rank variable ") + var + " holds \"" + *value +
                              "\", which is not a decimal integer");
    }
  }
  return std::nullopt;
}

// -1 means no attached process, and get_pid then reports the agent's own pid.
long g_attach_pid = -1;
}  // namespace

std::optional<long> get_local_rank() { return read_rank({"OMPI_COMM_WORLD_LOCAL_RANK", "MPI_LOCALRANKID", "SLURM_LOCALID"}); }
std::optional<long> get_global_rank() { return read_rank({"OMPI_COMM_WORLD_RANK", "MPI_RANKID", "SLURM_PROCID"}); }
std::optional<long> get_local_rank_count() {
  return read_rank({"OMPI_COMM_WORLD_LOCAL_SIZE", "MPI_LOCALNRANKS", "SLURM_STEP_TASKS_PER_NODE"});
}
std::optional<long> get_global_rank_count() { return read_rank({"OMPI_COMM_WORLD_SIZE", "MPI_NRANKS", "SLURM_NTASKS"}); }

// With no rank known, the process counts as a single master rank.
bool is_master_rank(std::optional<long> rank) { return !rank || *rank == 0; }
bool is_local_master() { return is_master_rank(get_local_rank()); }
bool is_global_master() { return is_master_rank(get_global_rank()); }

long get_local_master() {
  auto global = get_global_rank();
  if (!global) throw RankVariableError("the global rank is unknown, so the local master can't be found");
  // The local master has local rank 0, so its global rank is this rank minus the local one; e.g.
  // global 13 and local 5 give 8. A missing local rank counts as 0.
  return *global - get_local_rank().value_or(0);
}

bool is_multi_rank() { return get_local_rank().has_value(); }
// Compares the optionals themselves: equal counts, or both unset, mean one node.
bool is_multi_node() { return get_local_rank_count() != get_global_rank_count(); }

std::string get_hostname() {
  std::array<char, 256> name{};
  // One byte is held back in a zeroed array, so the name stays terminated even when gethostname
  // truncates it.
  if (::gethostname(name.data(), name.size() - 1) != 0) {
    LOG_ERROR("Failed to get hostname. details: {}", std::strerror(errno));
    return "";
  }
  return name.data();
}

void set_attach_pid(long pid) { g_attach_pid = pid; }
long attach_pid() { return g_attach_pid; }
long get_pid() { return g_attach_pid >= 0 ? g_attach_pid : static_cast<long>(::getpid()); }

// Resolves the running binary through /proc, following links; the work directory is the parent of
// the binary's directory.
fs::path get_executable_directory() { return fs::canonical("/proc/self/exe").parent_path(); }
fs::path get_work_directory() { return get_executable_directory().parent_path(); }

// ---------------------------------------------------------------- files

void delete_dir(const fs::path& path) {
  std::error_code ec;
  // Only a real directory is removed: a link to one is left alone, and every error is swallowed.
  if (!fs::is_directory(fs::symlink_status(path, ec))) return;
  fs::remove_all(path, ec);
}

void delete_file(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (!fs::exists(status)) {
    LOG_ERROR("path {} not exist.", path.string());
    return;
  }
  // exists tested the link itself, but this test follows it, so a link to a regular file gets
  // through to check_soft_links, which refuses it.
  if (!fs::is_regular_file(fs::status(path, ec))) {
    LOG_ERROR("path {} is not a file.", path.string());
    return;
  }
  if (!check_soft_links(path)) {
    LOG_ERROR("The {} is soft links", path.string());
    return;
  }
  // A failed remove is only logged at debug level.
  if (!fs::remove(path, ec)) LOG_DEBUG("Failed to remove {}: {}", path.string(), ec.message());
}

void delete_socket_file(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  // A missing socket is normal and silent; anything else at the path, a link to a socket included,
  // is refused.
  if (!fs::exists(status)) return;
  if (!fs::is_socket(status)) {
    LOG_ERROR("path {} is not a socket.", path.string());
    return;
  }
  if (!check_soft_links(path)) {
    LOG_ERROR("The {} is soft links", path.string());
    return;
  }
  if (!fs::remove(path, ec)) LOG_DEBUG("Failed to remove {}: {}", path.string(), ec.message());
}

namespace {
fs::path without_trailing_separator(fs::path p) {
  // Strips trailing slashes but keeps a lone "/", so "/a/b/" and "/a/b" compare equal.
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}
}  // namespace

bool check_soft_links(const fs::path& path) {
  std::error_code ec;
  // The normalised absolute path is what the caller named; weakly_canonical resolves every link
  // along it.
  fs::path absolute = without_trailing_separator(fs::absolute(path, ec).lexically_normal());
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  // Any difference means some component on the way is a link, or resolving failed; e.g. /tmp/x,
  // where /tmp links elsewhere, returns false.
  if (ec || without_trailing_separator(resolved) != absolute) return false;
  if (fs::is_symlink(fs::symlink_status(path, ec))) return false;
  // A non-directory that got this far has nothing below it to look at.
  if (!fs::is_directory(fs::symlink_status(path, ec))) return true;
  // Walks the whole tree below a directory; any link inside fails the check, and an iteration
  // error stops the walk.
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink(ec)) return false;
  }
  return true;
}

// ---------------------------------------------------------------- ports and pids

bool check_port_is_used(int port, const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A host that doesn't resolve to an IPv4 address is reported as in use, as is a socket that
  // can't be made.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return true;
  sockaddr_in addr = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
  ::freeaddrinfo(found);
  // Only the first resolved address is tried, with the port in network byte order.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return true;
  // A successful bind means the port is free; the socket closes when sock goes out of scope.
  return ::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
}

bool check_pid(std::string_view pid_str) {
  // Digits only, so signs fail, and zero is refused.
  auto v = natural_value(pid_str);
  return v && *v > 0;
}

// ---------------------------------------------------------------- key password

std::vector<char> decrypt_key_password(std::string work_path, const std::string& so_path, std::size_t command_len) {
  // The library receives a directory path ending in a slash.
  if (work_path.empty() || work_path.back() != '/') work_path += '/';
  // The library writes into this zeroed buffer of command_len bytes.
  std::vector<char> buffer(command_len, 0);
  void* lib = ::dlopen(so_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) throw std::runtime_error("Failed to load the key-password library: " + std::string(::dlerror()));
  using GetCharFn = int (*)(const char*, char*, int);
  auto get_char = reinterpret_cast<GetCharFn>(::dlsym(lib, "GetChar"));
  if (!get_char) {
    std::string reason = ::dlerror();
    ::dlclose(lib);
    throw std::runtime_error("The key-password library has no GetChar: " + reason);
  }
  // The library is closed as soon as the call returns. On a nonzero result, whatever it wrote is
  // overwritten and the buffer emptied, so an empty result signals failure.
  int rc = get_char(work_path.c_str(), buffer.data(), static_cast<int>(buffer.size()));
  ::dlclose(lib);
  if (rc != 0) {
    wipe(buffer);
    buffer.clear();
  }
  return buffer;
}

void wipe(std::vector<char>& secret) {
  volatile char* p = secret.data();
  // Stores go through a volatile pointer so they are not optimised away; the size is kept and
  // every byte becomes '0'.
  for (std::size_t i = 0; i < secret.size(); ++i) p[i] = '0';
}

// ---------------------------------------------------------------- main-thread waits

namespace {
struct SignalState {
  UniqueFd fd;
  std::function<void(int)> handler;
};
SignalState& signals() {
  // Allocated once and never deleted, so static destruction at exit never tears it down.
  static SignalState* s = new SignalState;
  return *s;
}

// Polls `fds` plus the signal descriptor until one of `fds` is ready or the deadline passes.
int main_poll(std::vector<pollfd>& fds, std::optional<Clock::time_point> deadline) {
  auto& sig = signals();
  std::vector<pollfd> all = fds;
  // The signal descriptor, once installed, goes last, so the caller's descriptors keep their
  // indexes and all.back() is the signal one.
  if (sig.fd) all.push_back({sig.fd.get(), POLLIN, 0});
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      // Rounded up so a wait never ends just short of the deadline, and clamped to a non-negative
      // int for poll.
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    }
    for (auto& p : all) p.revents = 0;
    int n = ::poll(all.data(), all.size(), timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "poll");
    // Drains every queued signal, calling the handler once per signal, before the caller's
    // descriptors are looked at.
    if (sig.fd && all.back().revents) {
      signalfd_siginfo info{};
      while (::read(sig.fd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        if (sig.handler) sig.handler(static_cast<int>(info.ssi_signo));
    }
    int ready = 0;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      fds[i].revents = all[i].revents;
      if (fds[i].revents) ++ready;
    }
    // Only the caller's descriptors count: a wake-up for signals alone goes round again until the
    // deadline.
    if (ready) return ready;
    if (deadline && Clock::now() >= *deadline) return 0;
  }
}
}  // namespace

void install_signal_handler(std::function<void(int)> handler) {
  auto& sig = signals();
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  // Blocked before any thread starts, so every later thread inherits the mask.
  ::pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  // The descriptor is created once, and later calls only replace the handler. Non-blocking reads
  // let main_poll's drain loop stop when the queue is empty.
  if (!sig.fd) sig.fd = UniqueFd(::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC));
  sig.handler = std::move(handler);
}

bool main_wait(int fd, std::optional<Clock::time_point> deadline) {
  std::vector<pollfd> fds;
  // A negative fd waits only for the deadline while still serving signals; true means fd became
  // readable.
  if (fd >= 0) fds.push_back({fd, POLLIN, 0});
  return main_poll(fds, deadline) > 0;
}

void main_sleep(Seconds duration) {
  main_wait(-1, Clock::now() + std::chrono::duration_cast<Clock::duration>(duration));
}

// ---------------------------------------------------------------- child processes

Environment current_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv = *e;
    auto eq = kv.find('=');
    // Entries without '=' are skipped.
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

namespace {
std::pair<UniqueFd, UniqueFd> make_pipe() {
  int fds[2];
  // O_CLOEXEC keeps the pipe ends out of the exec'd program, except the copies dup2 places on
  // stdout and stderr.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}
}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Environment& env) {
  if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty command");
  auto [out_r, out_w] = make_pipe();
  auto [err_r, err_w] = make_pipe();
  auto [exec_r, exec_w] = make_pipe();  // carries errno when exec fails; closed by a successful exec

  // Argument and environment arrays are built before fork, so the child allocates nothing.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Recorded before fork so the child can tell whether its parent has already died.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid_ == 0) {
    // Only async-signal-safe calls until exec.
    ::dup2(out_w.get(), STDOUT_FILENO);
    ::dup2(err_w.get(), STDERR_FILENO);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);  // the agent blocks SIGINT and SIGTERM
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    // A debug server must not outlive an agent that was killed outright.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, the death signal would never come, so the child
    // exits at once.
    if (::getppid() != parent) ::_exit(127);
    ::execve(args[0], args.data(), envp.data());
    // Only reached when execve failed: its errno goes down the exec pipe, and the child exits with
    // 127.
    int e = errno;
    ssize_t ignored = ::write(exec_w.get(), &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  // Closing the parent's write ends lets the read below see end of file once exec succeeds, and
  // lets the output pipes end when the child does.
  exec_w.reset();
  out_w.reset();
  err_w.reset();
  int exec_errno = 0;
  ssize_t n;
  while ((n = ::read(exec_r.get(), &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  // A full int means exec failed, so the child is reaped and the error thrown under the program's
  // name; a read of 0 means exec succeeded.
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    throw std::system_error(exec_errno, std::generic_category(), argv[0]);
  }
  // The pidfd becomes readable when the child exits, which is what communicate polls for.
  pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  out_ = std::move(out_r);
  err_ = std::move(err_r);
  ::fcntl(out_.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_.get(), F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  // An unreaped child is killed and waited for, so destruction leaves no zombie.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// Reaps as a side effect once the child has exited.
bool ChildProcess::running() { return !try_reap().has_value(); }

std::optional<int> ChildProcess::try_reap() {
  // Once reaped, reports status 0 without calling waitpid again.
  if (reaped_) return 0;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    return status;
  }
  return std::nullopt;
}

void ChildProcess::kill() {
  if (!reaped_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

namespace {
// Reads what is there without blocking; false at end of file or error.
bool read_available(int fd, std::string* into) {
  // Reads until the pipe is empty. True means it is still open (EAGAIN), false means end of file
  // or an error. A null `into` discards the bytes.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (into) into->append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}
}  // namespace

bool ChildProcess::communicate(Seconds timeout, std::string& out, std::string& err) {
  // True means the timeout passed with the child still running; false means the child ended.
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  // A pipe already moved to drain_in_background counts as closed.
  bool out_open = bool(out_), err_open = bool(err_);
  for (;;) {
    std::vector<pollfd> fds{{pidfd_.get(), POLLIN, 0}};
    if (out_open) fds.push_back({out_.get(), POLLIN, 0});
    if (err_open) fds.push_back({err_.get(), POLLIN, 0});
    // The pidfd is index 0, then stdout and stderr only while open, which the index walk below
    // mirrors.
    int ready = main_poll(fds, deadline);
    std::size_t i = 1;
    if (out_open && fds[i++].revents) out_open = read_available(out_.get(), &out);
    if (err_open && fds[i++].revents) err_open = read_available(err_.get(), &err);
    if (fds[0].revents) {
      // Ended: take what it left in the pipes, without waiting on processes that share them.
      if (out_open) read_available(out_.get(), &out);
      if (err_open) read_available(err_.get(), &err);
      try_reap();
      return false;
    }
    // Readiness on a pipe alone loops again; only a timeout with nothing ready returns true.
    if (ready == 0) return true;
  }
}

void ChildProcess::drain_in_background() {
  // The pipes move into a detached thread, leaving out_ and err_ empty. That thread keeps reading
  // and discarding the child's output, so a full pipe never stalls it.
  std::thread([out = std::move(out_), err = std::move(err_)]() {
    agentlog::set_thread_name("lldb-server-output");
    std::vector<pollfd> fds{{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      for (auto& p : fds) {
        p.events = POLLIN;
        // A pipe at end of file gets fd -1, which poll ignores; the thread ends when both are
        // closed, or on a poll error.
        if (p.fd >= 0 && p.revents && !read_available(p.fd, nullptr)) p.fd = -1;
      }
    }
  }).detach();
}

// ---------------------------------------------------------------- text

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Separator only between parts: one part comes back unchanged, none gives an empty string.
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string_view trim_view(std::string_view text) {
  // Only the six ASCII whitespace bytes are trimmed, and the view still points into the caller's
  // text.
  auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::string trim(std::string_view text) { return std::string(trim_view(text)); }

namespace {
// Length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  // C0 and C1 could only start overlong two-byte forms, so two-byte leads begin at C2; a
  // continuation byte as lead gives 0.
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  // Leads above F4, and sequences cut off by the end of the input, are invalid.
  if (len == 0 || c > 0xF4 || s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i)
    if ((b(i) & 0xC0) != 0x80) return 0;
  if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
  if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogates
  if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
  if (c == 0xF4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
  return len;
}
}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    // Traces are nearly all ASCII: skip eight such bytes at a time.
    while (bytes.size() >= 8) {
      uint64_t word;
      std::memcpy(&word, bytes.data(), 8);
      // Any byte with its high bit set stops the fast skip, and that byte is then checked as a
      // sequence.
      if (word & 0x8080808080808080ull) break;
      bytes.remove_prefix(8);
    }
    if (bytes.empty()) break;
    std::size_t n = utf8_sequence(bytes);
    if (!n) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    std::size_t n = utf8_sequence(bytes);
    if (n) {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    } else {
      // Each invalid byte becomes one U+FFFD and decoding resumes at the next byte; e.g. E2 82
      // then 'A' gives U+FFFD, U+FFFD, 'A'.
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(1);
    }
  }
  return out;
}
