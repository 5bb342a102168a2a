#include "child_process.h"

#include "log.h"
#include "proc_info.h"
#include "signal_wait.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

extern char** environ;

Environment current_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

// Kernels from 4.18 up: system calls newer than that are made by number (older headers lack
// them) and each has a way round its absence.
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434  // 5.3
#endif
#ifndef SYS_close_range
#define SYS_close_range 436  // 5.9; CLOSE_RANGE_CLOEXEC from 5.11
#endif
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace {
// Taken before main, so before the agent raises its own limit for its peers' connections.
const rlimit g_starting_descriptor_limit = [] {
  rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit;
}();

// In a forked child, before exec: every descriptor from 3 up becomes close-on-exec. Only
// async-signal-safe system calls. close_range does it in one call from 5.11; on older kernels
// the open descriptors are listed from /proc/self/fd, or, without /proc, all up to the limit
// are marked.
void close_on_exec_from_3() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(dirent64) char buf[4096];
    long n;
    while ((n = ::syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
      for (long off = 0; off < n;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buf + off);
        off += entry->d_reclen;
        int fd = 0;
        bool digits = entry->d_name[0] != 0;
        for (const char* c = entry->d_name; *c; ++c) {
          if (*c < '0' || *c > '9') digits = false;
          else fd = fd * 10 + (*c - '0');
        }
        if (digits && fd > 2 && fd != dir) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
    }
    if (n == 0) return;  // the directory itself is close-on-exec
  }
  rlimit limit{};
  rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
  for (rlim_t fd = 3; fd < top; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

std::pair<UniqueFd, UniqueFd> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}
}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Environment& env) {
  if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty command");
  auto [out_r, out_w] = make_pipe();
  auto [err_r, err_w] = make_pipe();
  auto [exec_r, exec_w] = make_pipe();  // carries errno when exec fails; closed by a successful exec

  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid_ == 0) {
    // Only async-signal-safe calls until exec.
    ::dup2(out_w.get(), STDOUT_FILENO);
    ::dup2(err_w.get(), STDERR_FILENO);
    // The child keeps 0, 1 and 2 and nothing else of the agent's: not its log, not a socket
    // another thread has open. The exec-error pipe is close-on-exec already.
    close_on_exec_from_3();
    // The job's limit, not the one the agent raised for itself.
    ::setrlimit(RLIMIT_NOFILE, &g_starting_descriptor_limit);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);  // the agent blocks SIGINT, SIGTERM and SIGHUP
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    // A debug server must not outlive an agent that was killed outright.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::execve(args[0], args.data(), envp.data());
    int e = errno;
    ssize_t ignored = ::write(exec_w.get(), &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  exec_w.reset();
  out_w.reset();
  err_w.reset();
  int exec_errno = 0;
  ssize_t n;
  while ((n = ::read(exec_r.get(), &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    throw std::system_error(exec_errno, std::generic_category(), argv[0]);
  }
  pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  out_ = std::move(out_r);
  err_ = std::move(err_r);
  ::fcntl(out_.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_.get(), F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

bool ChildProcess::running() { return !try_reap().has_value(); }

std::optional<int> ChildProcess::try_reap() {
  if (reaped_) return 0;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    return status;
  }
  return std::nullopt;
}

namespace {
// Parent of every process, from /proc (works without the kernel's children lists).
std::multimap<pid_t, pid_t> process_children() {
  std::multimap<pid_t, pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (!proc) return children;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    auto ppid_text = process_stat_field(static_cast<pid_t>(pid), 4);
    if (!ppid_text) continue;
    long ppid = 0;
    auto [end_of_ppid, ec] = std::from_chars(ppid_text->data(), ppid_text->data() + ppid_text->size(), ppid);
    if (ec == std::errc() && end_of_ppid == ppid_text->data() + ppid_text->size())
      children.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return children;
}

// The kernel's own list of `pid`'s children, from each of its threads; nothing when the kernel
// keeps none (built without CONFIG_PROC_CHILDREN).
std::optional<std::vector<pid_t>> listed_children(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/task", static_cast<long>(pid));
  DIR* tasks = ::opendir(path);
  if (!tasks) return std::nullopt;
  std::vector<pid_t> out;
  bool listed = false;
  while (dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::snprintf(path, sizeof path, "/proc/%ld/task/%.20s/children", static_cast<long>(pid), e->d_name);
    std::FILE* file = std::fopen(path, "re");
    if (!file) continue;
    listed = true;
    for (long child; std::fscanf(file, "%ld", &child) == 1;) out.push_back(static_cast<pid_t>(child));
    std::fclose(file);
  }
  ::closedir(tasks);
  if (!listed) return std::nullopt;
  return out;
}
}  // namespace

std::vector<pid_t> children_of(pid_t pid) {
  // A look at one process's list, not at every process of the machine: every agent of a full
  // node asks once a second.
  if (auto listed = listed_children(pid)) return *listed;
  std::vector<pid_t> out;
  auto children = process_children();
  auto [begin, end] = children.equal_range(pid);
  for (auto it = begin; it != end; ++it) out.push_back(it->second);
  return out;
}

void become_subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

void reap_ended_children(pid_t keep) {
  for (;;) {
    // Looks before it reaps: `keep`'s status stays for its owner.
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    // The kernel offers its oldest ended child first; once `keep` has ended, the wait for it
    // is over and what is left is reaped with the run.
    if (info.si_pid == keep) return;
    ::waitpid(info.si_pid, nullptr, WNOHANG);
  }
}

void reap_adopted_children(Seconds patience) {
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(patience);
  const pid_t me = ::getpid();
  for (;;) {
    auto children = process_children();
    auto [begin, end] = children.equal_range(me);
    for (auto it = begin; it != end; ++it) ::kill(it->second, SIGKILL);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (begin == end || Clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::kill() {
  if (reaped_ || pid_ <= 0) return;
  auto children = process_children();
  std::vector<pid_t> tree{pid_};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [begin, end] = children.equal_range(tree[i]);
    for (auto it = begin; it != end; ++it) tree.push_back(it->second);
  }
  for (pid_t p : tree) ::kill(p, SIGKILL);
}

namespace {
// Reads what is there without blocking; false at end of file or error.
bool read_available(int fd, std::string* into) {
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
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  bool out_open = bool(out_), err_open = bool(err_);
  for (;;) {
    std::vector<pollfd> fds{{pidfd_.get(), POLLIN, 0}};
    if (out_open) fds.push_back({out_.get(), POLLIN, 0});
    if (err_open) fds.push_back({err_.get(), POLLIN, 0});
    // Without a process descriptor nothing signals the end: look every 50 ms.
    auto slice = pidfd_ ? deadline : std::min(deadline, Clock::now() + std::chrono::milliseconds(50));
    int ready = main_poll(fds, slice);
    std::size_t i = 1;
    if (out_open && fds[i++].revents) out_open = read_available(out_.get(), &out);
    if (err_open && fds[i++].revents) err_open = read_available(err_.get(), &err);
    if (fds[0].revents || (!pidfd_ && try_reap())) {
      // Ended: take what it left in the pipes, without waiting on processes that share them.
      if (out_open) read_available(out_.get(), &out);
      if (err_open) read_available(err_.get(), &err);
      try_reap();
      return false;
    }
    if (ready == 0 && Clock::now() >= deadline) return true;
  }
}

void ChildProcess::drain_in_background() {
  drain_ = std::jthread([out = std::move(out_), err = std::move(err_)](std::stop_token stop) {
    agentlog::run_thread("lldb-server-output", [&] {
      UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      std::stop_callback on_stop(stop, [&] {
        uint64_t one = 1;
        ssize_t ignored = ::write(wake.get(), &one, sizeof one);
        (void)ignored;
      });
      std::vector<pollfd> fds{{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      while ((fds[0].fd >= 0 || fds[1].fd >= 0) && !stop.stop_requested()) {
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
        for (std::size_t i = 0; i < 2; ++i) {
          auto& p = fds[i];
          if (p.fd >= 0 && p.revents && !read_available(p.fd, nullptr)) p.fd = -1;
        }
      }
    });
  });
}

