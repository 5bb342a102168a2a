#include "work_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {
[[noreturn]] void cannot_create(const fs::path& path, int error) {
  throw WorkDirectoryError("cannot create the work directory " + path.string() + ": " + std::strerror(error));
}

enum class Lock { held, busy, unsupported };

Lock try_lock(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Lock::held;
  return errno == EWOULDBLOCK ? Lock::busy : Lock::unsupported;
}

// The same directory at `path` as the one `fd` holds: nobody replaced it meanwhile.
bool still_there(const fs::path& path, int fd) {
  struct stat at {}, held {};
  return ::lstat(path.c_str(), &at) == 0 && ::fstat(fd, &held) == 0 && at.st_dev == held.st_dev &&
         at.st_ino == held.st_ino;
}

// A fresh directory beside `path`, already locked, to take the place of a directory whose
// lock this agent holds: the directory is never seen at `path` without its lock.
struct Fresh {
  std::string temp;
  UniqueFd fd;
  ~Fresh() {
    if (!temp.empty()) ::rmdir(temp.c_str());
  }
};

void prepare(const fs::path& path, WorkDirectoryLock need, Fresh& fresh) {
  std::string name = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  if (!::mkdtemp(name.data())) cannot_create(path, errno);
  fresh.temp = name;
  fresh.fd = UniqueFd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fresh.fd) cannot_create(path, errno);
  if (try_lock(fresh.fd.get()) != Lock::held && need == WorkDirectoryLock::required)
    throw WorkDirectoryTaken(path.string() + " can't be locked on its file system");
}
}  // namespace

UniqueFd claim_work_directory(const fs::path& path, WorkDirectoryLock need) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);  // exists but for a test's root; mkdtemp says why not
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) cannot_create(path, errno);
      if (::mkdir(path.c_str(), 0700) != 0) {
        if (errno == EEXIST) continue;  // another agent made it first: look at what it made
        cannot_create(path, errno);
      }
      UniqueFd made(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!made) continue;
      Lock lock = try_lock(made.get());
      if (lock == Lock::unsupported && need == WorkDirectoryLock::required) {
        ::rmdir(path.c_str());
        throw WorkDirectoryTaken(path.string() + " can't be locked on its file system");
      }
      // Busy or replaced: another agent took it between the mkdir and the lock.
      if (lock == Lock::busy || !still_there(path, made.get())) continue;
      ::fchmod(made.get(), 0700);  // whatever the umask took away
      return made;
    }
    if (S_ISLNK(st.st_mode)) {
      // Removed, never followed: the log and the socket must not land in (nor the mode change
      // reach) a directory somebody else chose.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) cannot_create(path, errno);
      continue;
    }
    if (st.st_uid != ::geteuid()) throw WorkDirectoryTaken(path.string() + " is another user's");
    if (!S_ISDIR(st.st_mode)) cannot_create(path, EEXIST);
    UniqueFd old(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    if (!old || ::fstat(old.get(), &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev)
      continue;  // replaced meanwhile
    Lock lock = try_lock(old.get());
    if (lock == Lock::busy) throw WorkDirectoryTaken(path.string() + " is in use by a live agent");
    if (lock == Lock::unsupported && need == WorkDirectoryLock::required)
      throw WorkDirectoryTaken(path.string() + " can't be locked on its file system");
    // Left by an agent that has ended. Its lock, now ours, keeps other claimers out while what
    // it holds goes; then a fresh directory takes its place.
    Fresh fresh;
    prepare(path, need, fresh);
    std::vector<fs::path> left;
    for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      left.push_back(it->path());
    for (auto& entry : left) fs::remove_all(entry, ec);  // links go, never followed
    // rename replaces an empty directory; one that kept something can't be made fresh.
    if (::rename(fresh.temp.c_str(), path.c_str()) != 0) {
      if (errno == EEXIST || errno == ENOTEMPTY) throw WorkDirectoryTaken(path.string() + " holds what this user can't remove");
      cannot_create(path, errno);
    }
    fresh.temp.clear();
    ::fchmod(fresh.fd.get(), 0700);
    if (still_there(path, fresh.fd.get())) return std::move(fresh.fd);
  }
  throw WorkDirectoryTaken(path.string() + " keeps being replaced by other agents");
}
