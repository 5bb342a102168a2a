#include "test_support.h"

#include "job_key.h"
#include "unix_address.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <spawn.h>
#include <dirent.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <sstream>
#include <thread>

// The runner's environment, copied into every spawned process before the filtering and the test's
// changes.
extern char** environ;

namespace testing_support {

// A missing or unreadable file gives an empty string, which the /proc readers below count on once
// a process has gone.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// With port 0 the kernel picks the port; getsockname reads back the one actually bound.
std::optional<LoopbackSocket> bind_loopback(int port) {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  // An earlier test's connection in TIME_WAIT on the port doesn't keep it from us; a socket
  // that is bound there still does, and ours still keeps the agent's port test (which binds
  // without address reuse) from taking it.
  int reuse = 1;
  // The chain stops at the first failing step, so an invalid socket never reaches setsockopt or
  // bind.
  if (!s || ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 || ::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::nullopt;
  return LoopbackSocket{std::move(s), ntohs(addr.sin_port)};
}

// The port comes from a kernel-chosen bind whose socket goes out of scope on return, so nothing
// listens on it afterwards.
int unused_port() {
  auto s = bind_loopback();
  if (!s) throw std::runtime_error("no free port on 127.0.0.1");
  return s->port;
}

// ready is tried before the deadline is checked, so a zero timeout still tries once;
// Process::running relies on that.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

TempDir::TempDir(const fs::path& parent) {
  // mkdtemp replaces the XXXXXX in tmpl's own buffer, so tmpl then holds the created path.
  std::string tmpl = ((parent.empty() ? fs::temp_directory_path() : parent) / "agent-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a directory like " + tmpl + ": " + strerror(errno));
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env_changes, const fs::path& out_dir) {
  // Without out_dir the Process owns a TempDir for its output, which lives and is removed with it.
  fs::path dir = out_dir;
  if (dir.empty()) {
    own_dir_.emplace();
    dir = own_dir_->path();
  }
  static int serial = 0;
  // Pid plus a per-process counter keeps the output files of several Processes sharing one out_dir
  // apart, e.g. out-4120-1 and out-4120-2.
  std::string tag = std::to_string(getpid()) + "-" + std::to_string(++serial);
  out_path_ = dir / ("out-" + tag);
  err_path_ = dir / ("err-" + tag);

  std::map<std::string, std::string> env;
  // Entries without '=' are dropped.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Rank variables of the test runner (under mpirun, say) must not leak into the agent.
  // SLURM_CONF stays: it names the cluster, not a rank.
  for (auto it = env.begin(); it != env.end();)
    it = it->first.rfind("OMPI_", 0) == 0 || it->first.rfind("PMIX_", 0) == 0 || it->first.rfind("PMI_", 0) == 0 ||
                 it->first.rfind("MPI_", 0) == 0 ||
                 (it->first.rfind("SLURM_", 0) == 0 && it->first != "SLURM_CONF")
             ? env.erase(it)
             : std::next(it);
  // The value "<unset>" removes the variable; any other value replaces or adds it, after the rank
  // filtering above.
  for (auto& [k, v] : env_changes) {
    if (v == "<unset>")
      env.erase(k);
    else
      env[k] = v;
  }
  // envp and args point into env_text and the argv copy, so those must stay alive until
  // posix_spawn returns.
  std::vector<std::string> env_text;
  for (auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null, and both outputs go to new or truncated files readable
  // only by the owner.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Nothing of the test runner (a lock held by flock, say) reaches what the test starts.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child lead a new group whose id is its pid, which kill_group's kill(-pid_)
  // relies on; the empty mask keeps signals blocked in the runner from staying blocked in the
  // child.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  int rc = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + strerror(rc));
}

namespace {
// Orphans of the processes a test starts (a debug server whose agent was killed, say) are
// reparented to the test, so they can be found and killed.
const bool kSubreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;

// Builds a parent-to-children map from every /proc/<pid>/stat, then walks it breadth first from
// root: root 10 with children 11 and 12, and 13 under 11, gives 10, 11, 12, 13.
std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      // Non-numeric entries such as "self" parse to 0 and are skipped.
      pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
      // The state and parent pid follow the last ')', since the command name in parentheses may
      // itself hold ')' or spaces; a process gone since readdir gives no ')' and is skipped.
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state;
      pid_t ppid;
      rest >> state >> ppid;
      children.emplace(ppid, pid);
    }
    closedir(d);
  }
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto [b, e] = children.equal_range(out[i]);
    for (auto it = b; it != e; ++it) out.push_back(it->second);
  }
  return out;
}
// After every test, nothing it started is left running.
class KillLeftovers : public ::testing::EmptyTestEventListener {
  // Each signal gets a fresh walk: SIGSTOP first so nothing forks further, then SIGKILL on what is
  // found then. The loop reaps every ended child, orphans included once the subreaper made them
  // children of this process.
  void OnTestEnd(const ::testing::TestInfo&) override {
    pid_t me = ::getpid();
    for (int sig : {SIGSTOP, SIGKILL})
      for (pid_t p : descendants(me))
        if (p != me) ::kill(p, sig);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
};
// Runs once at static initialisation; gtest's listener list takes ownership of the appended
// listener.
const bool kListener = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new KillLeftovers);
  return true;
}();
}  // namespace

// /proc/<pid>/environ holds NUL-separated name=value entries; the last may lack a trailing NUL,
// hence end falls back to the size. On a duplicate name emplace keeps the first.
std::map<std::string, std::string> environment_of(pid_t pid) {
  std::map<std::string, std::string> out;
  std::string env = read_file("/proc/" + std::to_string(pid) + "/environ");
  for (std::size_t at = 0; at < env.size();) {
    std::size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    std::string_view kv(env.data() + at, end - at);
    auto eq = kv.find('=');
    if (eq != std::string_view::npos) out.emplace(kv.substr(0, eq), kv.substr(eq + 1));
    at = end + 1;
  }
  return out;
}

// Candidates are collected before any is killed; a null value does nothing, this process is never
// a candidate, and a process whose environment can't be read matches nothing.
void kill_processes_with_env(const std::string& name, const char* value, const std::string& also) {
  if (!value) return;
  DIR* d = opendir("/proc");
  if (!d) return;
  std::vector<pid_t> victims;
  while (dirent* e = readdir(d)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0 || pid == getpid()) continue;
    auto env = environment_of(pid);
    auto named = env.find(name);
    if (named != env.end() && named->second == value && env.count(also)) victims.push_back(pid);
  }
  closedir(d);
  for (pid_t p : victims) ::kill(p, SIGKILL);
}

bool process_alive(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  // The state letter sits two characters after the last ')'; Z (zombie) and X (dead) count as
  // ended, as does a stat file that can't be read.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

std::map<int, std::string> fd_targets(pid_t pid) {
  std::map<int, std::string> out;
  std::error_code ec;
  // The error_code overloads make an ended process give an empty map and skip descriptors that
  // close during the walk.
  for (auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = fs::read_symlink(fd.path(), ec);
    if (!ec) out[std::stoi(fd.path().filename().string())] = target.string();
  }
  return out;
}

void kill_tree(pid_t root) {
  // Stop first so nothing forks while the tree is walked, then kill.
  auto all = descendants(root);
  for (pid_t p : all) ::kill(p, SIGSTOP);
  // A second walk catches children forked before the stop took effect.
  all = descendants(root);
  for (pid_t p : all) ::kill(p, SIGKILL);
  // Only non-root processes are reaped here, and only children of this process can be; the root is
  // left to Process::wait so its status is recorded.
  for (pid_t p : all)
    if (p != root) ::waitpid(p, nullptr, WNOHANG);
}

Process::~Process() {
  // Waits up to five seconds to reap the killed root.
  kill_group();
  wait(5000ms);
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  eventually([&] {
    if (status_) return true;
    int st = 0;
    // A signal death is encoded like a shell's: SIGKILL gives 128 + 9 = 137. Once status_ is set
    // no further waitpid is made on the pid.
    if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_.has_value();
  }, timeout);
  return status_;
}

// With 0ms wait still checks once, so this reports whether the child has ended right now.
bool Process::running() { return !wait(0ms).has_value(); }
void Process::signal(int sig) { ::kill(pid_, sig); }
void Process::kill_group() {
  // Nothing is signalled when the child never started or has been reaped, since its pid may then
  // belong to another process.
  if (pid_ <= 0 || status_) return;
  (void)kSubreaper;
  (void)kListener;
  kill_tree(pid_);
  ::kill(-pid_, SIGKILL);
}
std::string Process::out() const { return read_file(out_path_); }
std::string Process::err() const { return read_file(err_path_); }

AgentRoot::AgentRoot(bool with_certs, const fs::path& parent) : dir_(parent) {
  // The bin directory must exist before the agent binary is copied into it.
  fs::create_directories(path() / "bin");
  // A copy, not a link: the agent finds its root from its own resolved path.
  fs::copy_file(AGENT_FAST_BIN, agent());
  fs::permissions(agent(), fs::perms::owner_all);
  fs::path built = AGENT_ROOT_DIR;
  // Each library and lldb-server is linked only when the build produced it, to its resolved path.
  for (const char* name : {"lldb-server", "libHTTPSClient.so", "libmarlix_crypto.so", "libvostra.so"})
    if (fs::exists(built / name)) fs::create_symlink(fs::canonical(built / name), path() / name);
  if (with_certs) {
    // The certificate script runs through the shell with the root as its argument; a non-zero exit
    // throws.
    std::string cmd = std::string("bash ") + MAKE_DEV_CERTS + " " + path().string();
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make-dev-certs failed");
  }
}

PortingServer::PortingServer(const fs::path& cert_dir, std::vector<std::string> extra, bool quiet) {
  fs::path port_file = dir_.path() / "port";
  std::vector<std::string> argv{PORTING_SERVER_BIN,
                                "--cert", (cert_dir / "server.pem").string(),
                                "--key", (cert_dir / "server.key").string(),
                                "--ca", (cert_dir / "ca.pem").string(),
                                "--record", (dir_.path() / "record.jsonl").string(),
                                "--port-file", port_file.string()};
  if (quiet) argv.push_back("--quiet");
  argv.insert(argv.end(), extra.begin(), extra.end());
  // The server writes its output, record and port file into the server's own TempDir.
  process_.emplace(argv, std::map<std::string, std::string>{}, dir_.path());
  // The port file appearing marks the server as started; after ten seconds its standard error goes
  // into the exception.
  if (!eventually([&] { return fs::exists(port_file); }, 10000ms))
    throw std::runtime_error("porting-server didn't start: " + process_->err());
  port_ = std::stoi(read_file(port_file));
}

std::vector<std::map<std::string, std::string>> PortingServer::records() const {
  std::vector<std::map<std::string, std::string>> out;
  std::istringstream in(read_file(dir_.path() / "record.jsonl"));
  for (std::string line; std::getline(in, line);) {
    // With exceptions off, a malformed line parses to a discarded value and is skipped rather than
    // thrown.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    out.push_back({{"channel", j["channel"]}, {"destination", j["destination"]}, {"payload", j["payload"]}});
  }
  return out;
}

std::string PortingServer::stop() {
  process_->signal(SIGTERM);
  // Throws when the server hasn't exited ten seconds after SIGTERM.
  if (!process_->wait(10000ms)) throw std::runtime_error("porting-server didn't stop on SIGTERM");
  return process_->err();
}

// Records whose destination matches, in the order the server wrote them.
std::vector<std::string> PortingServer::payloads(const std::string& destination) const {
  std::vector<std::string> out;
  for (auto& r : records())
    if (r.at("destination") == destination) out.push_back(r.at("payload"));
  return out;
}

std::map<std::string, std::string> ompi_ranks(int global, int local, int local_size, int world_size) {
  return {{"OMPI_COMM_WORLD_RANK", std::to_string(global)},
          {"OMPI_COMM_WORLD_LOCAL_RANK", std::to_string(local)},
          {"OMPI_COMM_WORLD_LOCAL_SIZE", std::to_string(local_size)},
          {"OMPI_COMM_WORLD_SIZE", std::to_string(world_size)},
          {"OMPI_MCA_ess_base_jobid", std::to_string(::getpid())}};
}

std::string test_job_key() { return "ompi." + std::to_string(::getpid()); }

StandInMaster::StandInMaster(const AgentRoot& root, int rank)
    : listener_(root.rank_dir(rank) / "server.sock") {
  const fs::path job = root.path() / "jobs" / test_job_key();
  fs::create_directories(job);
  // The file is <hostname>.master under jobs/<job key>, holding the socket path and the rank as
  // JSON.
  write_file(job / (get_hostname().value() + ".master"),
             nlohmann::json{{"socket", (root.rank_dir(rank) / "server.sock").string()}, {"rank", rank}}.dump());
}

std::map<std::string, std::string> with_timings(std::map<std::string, std::string> env, const std::string& timings) {
  env["AGENT_TEST_TIMINGS"] = timings;
  return env;
}

std::string test_app() { return TEST_APP; }

// The child flushes stdio buffers before _exit, which skips them along with atexit handlers and
// static destructors; an exception in body gives status 99, and the parent decodes the status as
// Process::wait does.
int in_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int status = 1;
    try {
      status = body();
    } catch (...) {
      status = 99;
    }
    std::fflush(nullptr);
    ::_exit(status);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

void deny_syscall(long nr, int error) {
  // The filter loads the system call number; on a match it returns SECCOMP_RET_ERRNO with error
  // masked to the data bits, otherwise it allows the call.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(nr), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<__u32>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // PR_SET_NO_NEW_PRIVS lets an unprivileged process install the filter; a seccomp filter can't be
  // removed afterwards, hence in_child.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
    throw std::runtime_error("cannot install a seccomp filter");
}

UniqueFd connect_unix(const fs::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const UnixAddress addr(path);
  if (::connect(fd.get(), addr.get(), addr.size()) != 0) return UniqueFd();
  return fd;
}

void send_all(int fd, const std::string& text) {
  std::size_t off = 0;
  while (off < text.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; on any error the rest of
    // text is left unsent.
    ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

std::string receive_until(int fd, const std::function<bool(const std::string&)>& done,
                          std::chrono::milliseconds timeout) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // done is tested first on the empty text; 50 ms polls let the deadline and done be rechecked
  // while the peer is silent.
  while (!done(got) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

std::string receive_status(int fd, std::chrono::milliseconds timeout) {
  // "}]}" is taken as the end of one rank-status payload.
  return receive_until(fd, [](const std::string& s) { return s.find("}]}") != std::string::npos; }, timeout);
}

UnixListener::UnixListener(const fs::path& path) {
  fs::create_directories(path.parent_path());
  fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const UnixAddress addr(path);
  // bind fails when something already exists at path, which throws here.
  if (::bind(fd_.get(), addr.get(), addr.size()) != 0 || ::listen(fd_.get(), 16) != 0)
    throw std::runtime_error("cannot listen on " + path.string());
}

UniqueFd UnixListener::accept() {
  // Bounded, so a test whose agent never comes fails instead of hanging.
  pollfd p{fd_.get(), POLLIN, 0};
  if (::poll(&p, 1, 20000) != 1) return UniqueFd();
  return UniqueFd(::accept(fd_.get(), nullptr, nullptr));
}

std::pair<UniqueFd, std::string> UnixListener::accept_status(std::vector<UniqueFd>& others,
                                                            std::chrono::milliseconds timeout) {
  std::vector<std::pair<UniqueFd, std::string>> open;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // wait[0] is the listener and wait[i] matches open[i - 1]; a connection accepted in this round
    // isn't in wait yet, so the loop below can't reach it until the next poll.
    std::vector<pollfd> wait{{fd_.get(), POLLIN, 0}};
    for (auto& [fd, got] : open) wait.push_back({fd.get(), POLLIN, 0});
    if (::poll(wait.data(), wait.size(), 50) <= 0) continue;
    if (wait[0].revents & POLLIN) open.emplace_back(UniqueFd(::accept(fd_.get(), nullptr, nullptr)), "");
    for (std::size_t i = 1; i < wait.size(); ++i) {
      if (!wait[i].revents) continue;
      auto& [fd, got] = open[i - 1];
      char buf[65536];
      ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n <= 0) {
        fd = UniqueFd();  // closed: poll skips it from now on
        continue;
      }
      got.append(buf, static_cast<std::size_t>(n));
      if (got.find("}]}") != std::string::npos) {
        // The matching connection is returned; every other open one moves into others so it stays
        // open for the caller.
        auto found = std::move(open[i - 1]);
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i - 1));
        for (auto& [other, text] : open) others.push_back(std::move(other));
        return found;
      }
    }
  }
  // On timeout every connection still open goes into others and an empty pair is returned.
  for (auto& [other, text] : open) others.push_back(std::move(other));
  return {};
}

PostOutcome RecordingChannel::post(const std::string& destination, const std::string& text) {
  std::lock_guard lock(mutex_);
  // After throw_first(2) the first two posts throw and are not recorded; the third is recorded.
  if (throws_left_ > 0) {
    --throws_left_;
    throw std::runtime_error("connection refused");
  }
  posts_.emplace_back(destination, text);
  return {};
}

void RecordingChannel::throw_first(int posts) {
  std::lock_guard lock(mutex_);
  throws_left_ = posts;
}

int RecordingChannel::throws_remaining() {
  std::lock_guard lock(mutex_);
  return throws_left_;
}

std::vector<std::pair<std::string, std::string>> RecordingChannel::texts() {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock, so callers can read while other threads keep posting.
  return posts_;
}

RecordingClient::RecordingClient() : PortingClient("127.0.0.1", "80", "", "t") {
  auto channel = std::make_unique<RecordingChannel>();
  // The raw pointer is taken before ownership moves to the base through set_channel.
  channel_ = channel.get();
  set_channel(std::move(channel));
}

std::vector<std::pair<std::string, Json>> RecordingClient::taken() {
  std::vector<std::pair<std::string, Json>> out;
  // Each recorded text is parsed back into JSON, keeping its destination and the order of posting.
  for (auto& [destination, text] : texts()) out.emplace_back(destination, Json::parse(text));
  return out;
}

}  // namespace testing_support
