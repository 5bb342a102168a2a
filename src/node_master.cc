/*
 * Publishes where a node's local master listens, or why it failed, as one JSON file per host at
 * <root>/<jobs level>/<job key>/<host>.master, and lets other processes find and vet it.
 * Publishing makes both directory levels owner-only, writes a temporary file and renames it into
 * place, keeping its device and inode so the destructor's withdrawal removes only that file, then
 * the job directory if empty. Lookup re-arms an inotify watch, then opens from the root down
 * without following links and checks ownership, size, content and the named socket.
 */
#include "node_master.h"

#include "job_key.h"
#include "log.h"
#include "work_directory.h"
#include "text.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <system_error>

namespace fs = std::filesystem;

namespace {
constexpr std::size_t MAX_PUBLICATION = 4096;

[[noreturn]] void cannot_use(int error, const fs::path& path) {
  throw std::system_error(error, std::generic_category(), "cannot use the directory " + path.string());
}

// A directory `name` in `parent`, made 0700 unless it exists; an existing one must be a real
// directory of this user's own that no other user may write. Held, so nothing below it is
// looked up by its path again.
UniqueFd own_directory_at(int parent, const std::string& name, const fs::path& shown) {
  // O_NOFOLLOW makes a link in place of the directory fail with ELOOP, which is reported as
  // ENOTDIR.
  const bool made = ::mkdirat(parent, name.c_str(), 0700) == 0;
  if (!made && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "cannot create the directory " + shown.string());
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) cannot_use(errno == ELOOP ? ENOTDIR : errno, shown);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) cannot_use(errno, shown);
  if (st.st_uid != ::geteuid()) throw std::runtime_error("the directory " + shown.string() + " is not this user's own");
  // An existing directory keeps its mode, but is refused when group or others can write it.
  if (made) ::fchmod(fd.get(), 0700);  // exactly, whatever the umask
  else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    throw std::runtime_error("the directory " + shown.string() + " is writable by other users");
  return fd;
}

UniqueFd open_root(const fs::path& root) {
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), "cannot use the root directory " + root.string());
  return fd;
}

// Opens `inside` (relative, plain) below the directory `base` holds, one component at a time,
// following no link on the way; `flags` for the last component. Sets errno to ELOOP when a
// directory on the way is a link or not a directory.
UniqueFd open_beneath(int base, const fs::path& inside, int flags) {
  UniqueFd dir;
  int at = base;
  // `inside` must have at least one component. For "jobs/K/n1.master", jobs and K are opened as
  // directories and n1.master with the caller's flags; each fd replaces the last, so only one
  // directory stays open.
  auto last = std::prev(inside.end());
  for (auto part = inside.begin(); part != last; ++part) {
    UniqueFd next(::openat(at, part->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      if (errno == ENOTDIR) errno = ELOOP;
      return next;
    }
    dir = std::move(next);
    at = dir.get();
  }
  // With O_PATH, O_NOFOLLOW opens a link in the last place as the link itself, which check() then
  // refuses.
  return UniqueFd(::openat(at, last->c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
}

std::string jobs_level_name(int root_fd) {
  // A root other users share gets a level per user: nobody else's "jobs" is ever taken.
  return shared_by_others(root_fd) ? "jobs." + std::to_string(::geteuid()) : "jobs";
}
}  // namespace

fs::path job_directory(const fs::path& root, const std::string& job_key) {
  // Only computes the path, creating nothing; when the root can't be opened it falls back to
  // "jobs".
  UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return root / (root_fd ? jobs_level_name(root_fd.get()) : "jobs") / job_key;
}

UniqueFd make_job_directory(const fs::path& root, const std::string& job_key) {
  UniqueFd root_fd = open_root(root);
  check_no_swaps(root_fd.get(), root);
  const std::string level = jobs_level_name(root_fd.get());
  // The jobs level is made or vetted first, then the job directory through the held descriptor;
  // the job directory's fd is returned.
  UniqueFd jobs = own_directory_at(root_fd.get(), level, root / level);
  return own_directory_at(jobs.get(), job_key, root / level / job_key);
}

fs::path publication_path(const fs::path& root, const std::string& job_key, const std::string& host) {
  return job_directory(root, job_key) / (safe_name(host, 64) + ".master");
}

MasterPublication::MasterPublication(UniqueFd dir, fs::path file, const std::string& text)
    : dir_(std::move(dir)), file_(std::move(file)) {
  const std::string name = file_.filename().string();
  // The pid in the temporary name keeps two publishers in one directory apart; renameat replaces
  // the publication in one step, so a reader sees the old text or the new, never part of one.
  const std::string temp = name + "." + std::to_string(::getpid()) + ".tmp";
  const fs::path shown = file_.parent_path() / temp;
  UniqueFd fd(::openat(dir_.get(), temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throw std::system_error(errno, std::generic_category(), "cannot write " + shown.string());
  // The text goes in one write and a short write counts as failure; the fstat supplies the device
  // and inode withdraw() compares.
  bool written = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  struct stat st {};
  written = written && ::fstat(fd.get(), &st) == 0;
  // errno is saved before the descriptor closes, so a write or fstat failure is reported with its
  // own error.
  const int error = errno;
  fd.reset();
  if (!written || ::renameat(dir_.get(), temp.c_str(), dir_.get(), name.c_str()) != 0) {
    // A rename failure reports renameat's errno; either way the temporary file is removed before
    // throwing.
    const int failure = written ? errno : error;
    ::unlinkat(dir_.get(), temp.c_str(), 0);
    throw std::system_error(failure, std::generic_category(), "cannot publish " + file_.string());
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
}

namespace {
std::unique_ptr<MasterPublication> publish(const fs::path& root, const std::string& job_key, const std::string& host,
                                           const std::string& text) {
  // Each attempt makes the job directory afresh, since another master's withdrawal may remove it
  // before the write; only ENOENT is retried, and the third failure is rethrown.
  for (int attempt = 1;; ++attempt) {
    UniqueFd job = make_job_directory(root, job_key);
    try {
      return std::make_unique<MasterPublication>(std::move(job), publication_path(root, job_key, host), text);
    } catch (const std::system_error& e) {
      // An empty job directory goes when a local master of the job withdraws its publication.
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
  auto publication = publish(root, job_key, host,
                      nlohmann::json{{"failed", reason},
                                     {"status", status},
                                     {"rank", rank ? nlohmann::json(*rank) : nlohmann::json()},
                                     {"pid", static_cast<long>(::getpid())}}
                              .dump() +
                          "\n");
  publication->keep();
  return publication;
}

MasterPublication::~MasterPublication() { withdraw(); }

void MasterPublication::withdraw() {
  // A zero inode means nothing is published any more, so a second call, such as the destructor's
  // after an explicit withdraw, does nothing.
  if (ino_ == 0) return;
  const std::string name = file_.filename().string();
  struct stat st {};
  // Unlinks only while the name still refers to the file this object wrote; a newer publication
  // renamed over it stays.
  if (::fstatat(dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
    ::unlinkat(dir_.get(), name.c_str(), 0);
  ino_ = 0;
  // Only an empty job directory goes: another node's publication, or a rank's directory, keeps it.
  ::rmdir(file_.parent_path().c_str());
}

MasterPublicationLookup::MasterPublicationLookup(fs::path root, fs::path file)
    : root_(std::move(root)), file_(std::move(file)), inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

void MasterPublicationLookup::watch() {
  if (!inotify_) return;
  char events[4096];
  // Pending events are drained first; the descriptor is non-blocking, so the loop stops once
  // nothing is queued.
  while (::read(inotify_.get(), events, sizeof events) > 0) {
  }
  // The nearest directory on the way that exists: the publication appears in the job directory, which
  // appears in <root>/jobs, which appears in the root. Watches added before looking, so nothing
  // that happens after the look is missed.
  for (const fs::path& dir : {file_.parent_path(), file_.parent_path().parent_path(), root_})
    if (::inotify_add_watch(inotify_.get(), dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW) >= 0)
      break;
}

std::optional<std::string> MasterPublicationLookup::find() {
  watch();
  Checked checked = check();
  if (failed_) throw *failed_;
  if (checked.socket) {
    last_problem_.clear();
    return checked.socket;
  }
  const std::string& problem = checked.problem;
  // A problem is logged once until it changes or a socket is found; absence is never logged.
  if (problem != "absent" && problem != last_problem_)
    LOG_WARNING("Not taking {} as the local master's word: {}", file_.string(), problem);
  last_problem_ = problem;
  return std::nullopt;
}

MasterPublicationLookup::Checked MasterPublicationLookup::check() {
  UniqueFd root_fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return std::strerror(errno);
  const fs::path where = file_.lexically_relative(root_);
  // lexically_relative gives an empty path or one starting with ".." when the file lies outside
  // the root.
  if (where.empty() || *where.begin() == "..") return "it is not under the root " + root_.string();
  // From the root down, no link followed: a link in place of the job's directory is not taken.
  UniqueFd fd = open_beneath(root_fd.get(), where, O_RDONLY | O_NONBLOCK);
  if (!fd) return errno == ENOENT ? "absent" : std::strerror(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != ::geteuid()) return "it is not this user's own";
  if (static_cast<std::size_t>(st.st_size) > MAX_PUBLICATION) return "it is larger than a word of a local master";
  // The size is already checked, so one read of up to MAX_PUBLICATION + 1 bytes takes the whole
  // file.
  std::string text(MAX_PUBLICATION + 1, '\0');
  ssize_t n = ::read(fd.get(), text.data(), text.size());
  if (n < 0) return std::strerror(errno);
  text.resize(static_cast<std::size_t>(n));
  // Parsed without exceptions: malformed text becomes a discarded value and ends in "it names no
  // socket".
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  // For rank 3 the stored message reads "The local master, rank 3, failed: " plus the escaped
  // reason; a missing or non-integer status becomes 0.
  if (parsed.is_object() && parsed.contains("failed") && parsed["failed"].is_string()) {
    const auto& rank = parsed.contains("rank") ? parsed["rank"] : nlohmann::json();
    const auto& status = parsed.contains("status") ? parsed["status"] : nlohmann::json();
    // Outside text: escaped and cut before it reaches a log.
    failed_.emplace("The local master" + (rank.is_number_integer() ? ", rank " + std::to_string(rank.get<long>()) + "," : std::string()) +
                        " failed: " + loggable(parsed["failed"].get<std::string>(), 400),
                    status.is_number_integer() ? status.get<int>() : 0);
    return "failed";
  }
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("socket") || !parsed["socket"].is_string())
    return "it names no socket";
  const fs::path path = parsed["socket"].get<std::string>();
  const std::string shown = loggable(path.string());
  // The socket must be absolute and already normal: "/r/./s" or "/r/a/../s" is refused.
  if (!path.is_absolute() || path.lexically_normal() != path) return "the socket path " + shown + " is not plain";
  const fs::path inside = path.lexically_relative(root_);
  // A "." result means the socket path is the root itself.
  if (inside.empty() || *inside.begin() == ".." || *inside.begin() == ".")
    return "the socket " + shown + " is not under the root " + root_.string();
  UniqueFd sock = open_beneath(root_fd.get(), inside, O_PATH);
  if (!sock && errno == ELOOP) return "the way to the socket " + shown + " passes a link";
  if (!sock) return "the socket " + shown + ": " + std::strerror(errno);
  struct stat sock_st {};
  if (::fstat(sock.get(), &sock_st) != 0) return "the socket " + shown + ": " + std::strerror(errno);
  if (S_ISLNK(sock_st.st_mode)) return "the way to the socket " + shown + " passes a link";
  if (!S_ISSOCK(sock_st.st_mode)) return shown + " is not a socket";
  if (sock_st.st_uid != ::geteuid()) return "the socket " + shown + " is not this user's own";
  return Checked::good(path.string());
}
