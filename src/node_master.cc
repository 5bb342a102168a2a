#include "node_master.h"

#include "log.h"
#include "text.h"
#include "utils.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace fs = std::filesystem;

namespace {
constexpr std::size_t MAX_PUBLICATION = 4096;

// A directory at `path`, made with `mode` unless it exists; an existing one must be a real
// directory, and this user's own when `own` is set.
void ensure_directory(const fs::path& path, mode_t mode, bool own) {
  if (::mkdir(path.c_str(), 0700) == 0) {
    ::chmod(path.c_str(), mode);  // exactly, whatever the umask
    return;
  }
  if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "cannot create the directory " + path.string());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot use the directory " + path.string());
  if (!S_ISDIR(st.st_mode))
    throw std::system_error(ENOTDIR, std::generic_category(), "cannot use the directory " + path.string());
  if (own && st.st_uid != ::geteuid())
    throw std::runtime_error("the directory " + path.string() + " is not this user's own");
}
}  // namespace

fs::path job_directory(const fs::path& root, const std::string& job_key) { return root / "jobs" / job_key; }

void make_job_directory(const fs::path& root, const std::string& job_key) {
  struct stat root_st {};
  if (::stat(root.c_str(), &root_st) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot use the root directory " + root.string());
  // Shared by every job and user of the root: as open as the root is (a sticky 1777 root gives
  // a sticky 1777 level, where nobody removes what another user made).
  ensure_directory(root / "jobs", root_st.st_mode & 07777, false);
  ensure_directory(job_directory(root, job_key), 0700, true);
}

fs::path publication_path(const fs::path& root, const std::string& job_key, const std::string& host) {
  return job_directory(root, job_key) / (safe_name(host, 64) + ".master");
}

MasterPublication::MasterPublication(fs::path file, const fs::path& socket, long rank)
    : MasterPublication(std::move(file),
                        nlohmann::json{{"socket", socket.string()}, {"rank", rank}, {"pid", static_cast<long>(::getpid())}}.dump() +
                            "\n") {}

MasterPublication::MasterPublication(fs::path file, const std::string& text) : file_(std::move(file)) {
  const fs::path temp = file_.string() + "." + std::to_string(::getpid()) + ".tmp";
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throw std::system_error(errno, std::generic_category(), "cannot write " + temp.string());
  bool written = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  struct stat st {};
  written = written && ::fstat(fd.get(), &st) == 0;
  const int error = errno;
  fd.reset();
  if (!written || ::rename(temp.c_str(), file_.c_str()) != 0) {
    const int failure = written ? errno : error;
    ::unlink(temp.c_str());
    throw std::system_error(failure, std::generic_category(), "cannot publish " + file_.string());
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
}

namespace {
std::unique_ptr<MasterPublication> publish(const fs::path& root, const std::string& job_key, const std::string& host,
                                           const std::string& text) {
  for (int attempt = 1;; ++attempt) {
    make_job_directory(root, job_key);
    try {
      return std::make_unique<MasterPublication>(publication_path(root, job_key, host), text);
    } catch (const std::system_error& e) {
      // An empty job directory goes when a local master of the job withdraws its word.
      if (e.code() != std::errc::no_such_file_or_directory || attempt == 3) throw;
    }
  }
}
}  // namespace

std::unique_ptr<MasterPublication> publish_master(const fs::path& root, const std::string& job_key,
                                                  const std::string& host, const fs::path& socket, long rank) {
  return publish(root, job_key, host,
                 nlohmann::json{{"socket", socket.string()}, {"rank", rank}, {"pid", static_cast<long>(::getpid())}}.dump() +
                     "\n");
}

std::unique_ptr<MasterPublication> publish_master_failure(const fs::path& root, const std::string& job_key,
                                                          const std::string& host, const std::string& reason,
                                                          std::optional<long> rank, int status) {
  auto word = publish(root, job_key, host,
                      nlohmann::json{{"failed", reason},
                                     {"status", status},
                                     {"rank", rank ? nlohmann::json(*rank) : nlohmann::json()},
                                     {"pid", static_cast<long>(::getpid())}}
                              .dump() +
                          "\n");
  word->keep();
  return word;
}

MasterPublication::~MasterPublication() { withdraw(); }

void MasterPublication::withdraw() {
  if (ino_ == 0) return;
  struct stat st {};
  if (::lstat(file_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(file_.c_str());
  ino_ = 0;
  // Only an empty job directory goes: another node's word, or a rank's directory, keeps it.
  ::rmdir(file_.parent_path().c_str());
}

PublishedMaster::PublishedMaster(fs::path root, fs::path file)
    : root_(std::move(root)), file_(std::move(file)), inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

void PublishedMaster::watch() {
  if (!inotify_) return;
  char events[4096];
  while (::read(inotify_.get(), events, sizeof events) > 0) {
  }
  // The nearest directory on the way that exists: the word appears in the job directory, which
  // appears in <root>/jobs, which appears in the root. Watches added before looking, so nothing
  // that happens after the look is missed.
  for (const fs::path& dir : {file_.parent_path(), file_.parent_path().parent_path(), root_})
    if (::inotify_add_watch(inotify_.get(), dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW) >= 0)
      break;
}

std::optional<std::string> PublishedMaster::find() {
  watch();
  std::string socket;
  std::string problem = check(socket);
  if (failed_) throw *failed_;
  if (problem.empty()) {
    last_problem_.clear();
    return socket;
  }
  if (problem != "absent" && problem != last_problem_)
    LOG_WARNING("Not taking {} as the local master's word: {}", file_.string(), problem);
  last_problem_ = problem;
  return std::nullopt;
}

std::string PublishedMaster::check(std::string& socket) {
  UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? "absent" : std::strerror(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != ::geteuid()) return "it is not this user's own";
  if (static_cast<std::size_t>(st.st_size) > MAX_PUBLICATION) return "it is larger than a word of a local master";
  std::string text(MAX_PUBLICATION + 1, '\0');
  ssize_t n = ::read(fd.get(), text.data(), text.size());
  if (n < 0) return std::strerror(errno);
  text.resize(static_cast<std::size_t>(n));
  const auto word = nlohmann::json::parse(text, nullptr, false);
  if (word.is_object() && word.contains("failed") && word["failed"].is_string()) {
    const auto& rank = word.contains("rank") ? word["rank"] : nlohmann::json();
    const auto& status = word.contains("status") ? word["status"] : nlohmann::json();
    // Outside text: escaped and cut before it reaches a log.
    failed_.emplace("The local master" + (rank.is_number_integer() ? ", rank " + std::to_string(rank.get<long>()) + "," : std::string()) +
                        " failed: " + loggable(word["failed"].get<std::string>(), 400),
                    status.is_number_integer() ? status.get<int>() : 0);
    return "failed";
  }
  if (word.is_discarded() || !word.is_object() || !word.contains("socket") || !word["socket"].is_string())
    return "it names no socket";
  const fs::path path = word["socket"].get<std::string>();
  const std::string shown = loggable(path.string());
  if (!path.is_absolute() || path.lexically_normal() != path) return "the socket path " + shown + " is not plain";
  const fs::path inside = path.lexically_relative(root_);
  if (inside.empty() || *inside.begin() == ".." || *inside.begin() == ".")
    return "the socket " + shown + " is not under the root " + root_.string();
  struct stat sock {};
  if (::lstat(path.c_str(), &sock) != 0) return "the socket " + shown + ": " + std::strerror(errno);
  if (!S_ISSOCK(sock.st_mode)) return shown + " is not a socket";
  if (sock.st_uid != ::geteuid()) return "the socket " + shown + " is not this user's own";
  if (!check_soft_links(path)) return "the way to the socket " + shown + " passes a link";
  socket = path.string();
  return "";
}
