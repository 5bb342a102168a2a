#include "work_directory.h"

#include "file_removal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace fs = std::filesystem;

namespace {
[[noreturn]] void cannot_create(const fs::path& path, int error) {
  throw WorkDirectoryError("cannot create the work directory " + path.string() + ": " + std::strerror(error));
}

[[noreturn]] void theirs(const fs::path& path) { throw WorkDirectoryTaken(path.string() + " is another user's"); }

enum class Lock { held, busy, unsupported };

Lock try_lock(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Lock::held;
  return errno == EWOULDBLOCK ? Lock::busy : Lock::unsupported;
}

UniqueFd open_directory_at(int parent, const char* name) {
  return UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The same directory at `name` in `parent` as the one `fd` holds: nobody replaced it meanwhile.
bool still_there(int parent, const char* name, int fd) {
  struct stat at {}, held {};
  return ::fstatat(parent, name, &at, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &held) == 0 &&
         at.st_dev == held.st_dev && at.st_ino == held.st_ino;
}

// A fresh directory beside the one to replace, already locked: the directory is never seen
// under its name without its lock.
struct Fresh {
  int parent = -1;
  std::string temp;
  UniqueFd fd;
  ~Fresh() {
    if (!temp.empty()) ::unlinkat(parent, temp.c_str(), AT_REMOVEDIR);
  }
};

void prepare(int parent, const fs::path& path, WorkDirectoryLock need, Fresh& fresh) {
  fresh.parent = parent;
  for (int tries = 0; fresh.temp.empty(); ++tries) {
    unsigned long long salt = 0;
    if (::getrandom(&salt, sizeof salt, 0) != sizeof salt) cannot_create(path, errno);
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", salt);
    std::string name = "." + path.filename().string() + "." + suffix;
    if (::mkdirat(parent, name.c_str(), 0700) == 0) {
      fresh.temp = name;
    } else if (errno != EEXIST || tries == 8) {
      cannot_create(path, errno);
    }
  }
  fresh.fd = open_directory_at(parent, fresh.temp.c_str());
  if (!fresh.fd) cannot_create(path, errno);
  if (try_lock(fresh.fd.get()) != Lock::held && need == WorkDirectoryLock::required)
    throw WorkDirectoryTaken(path.string() + " can't be locked on its file system");
}
}  // namespace

bool shared_by_others(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

void check_no_swaps(int fd, const fs::path& shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    throw WorkDirectoryError("cannot use the directory " + shown.string() + ": " + std::strerror(errno));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    throw WorkDirectoryError("cannot use the directory " + shown.string() +
                             ": other users may write to it and it lacks the sticky bit, so they could swap "
                             "what the agent makes there (make it mode 1777, or give each user a root of their own)");
}

UniqueFd claim_work_directory(const fs::path& path, WorkDirectoryLock need) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);  // exists but for a test's root; the open says why not
  UniqueFd parent(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) cannot_create(path, errno);
  return claim_work_directory(parent.get(), path, need);
}

UniqueFd claim_work_directory(int parent, const fs::path& path, WorkDirectoryLock need) {
  check_no_swaps(parent, path.parent_path());
  const std::string leaf = path.filename().string();
  const char* name = leaf.c_str();
  for (int attempt = 0; attempt < 8; ++attempt) {
    UniqueFd old = open_directory_at(parent, name);
    if (!old) {
      const int error = errno;
      struct stat st {};
      if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) cannot_create(path, errno);
        if (::mkdirat(parent, name, 0700) != 0) {
          if (errno == EEXIST) continue;  // another agent made it first: look at what it made
          cannot_create(path, errno);
        }
        UniqueFd made = open_directory_at(parent, name);
        if (!made) continue;
        Lock lock = try_lock(made.get());
        if (lock == Lock::unsupported && need == WorkDirectoryLock::required) {
          ::unlinkat(parent, name, AT_REMOVEDIR);
          throw WorkDirectoryTaken(path.string() + " can't be locked on its file system");
        }
        // Busy or replaced: another agent took it between the mkdir and the lock.
        if (lock == Lock::busy || !still_there(parent, name, made.get())) continue;
        ::fchmod(made.get(), 0700);  // whatever the umask took away
        return made;
      }
      if (st.st_uid != ::geteuid()) theirs(path);
      if (S_ISLNK(st.st_mode)) {
        // Removed, never followed: the log and the socket must not land in (nor the mode change
        // reach) a directory somebody else chose.
        if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT) cannot_create(path, errno);
        continue;
      }
      if (!S_ISDIR(st.st_mode)) cannot_create(path, EEXIST);
      if (error == ENOENT || error == ELOOP || error == ENOTDIR) continue;  // replaced meanwhile
      cannot_create(path, error);
    }
    struct stat opened {};
    if (::fstat(old.get(), &opened) != 0) cannot_create(path, errno);
    if (opened.st_uid != ::geteuid()) theirs(path);
    Lock lock = try_lock(old.get());
    if (lock == Lock::busy) throw WorkDirectoryTaken(path.string() + " is in use by a live agent");
    if (lock == Lock::unsupported && need == WorkDirectoryLock::required)
      throw WorkDirectoryTaken(path.string() + " can't be locked on its file system");
    // Left by an agent that has ended. Its lock, now ours, keeps other claimers out while what
    // it holds goes, through the descriptor that was checked; then a fresh directory takes its
    // place.
    Fresh fresh;
    prepare(parent, path, need, fresh);
    remove_contents(old.get());
    // rename replaces an empty directory; one that kept something can't be made fresh.
    if (::renameat(parent, fresh.temp.c_str(), parent, name) != 0) {
      if (errno == EEXIST || errno == ENOTEMPTY) throw WorkDirectoryTaken(path.string() + " holds what this user can't remove");
      if (errno == ENOTDIR || errno == EISDIR) continue;  // replaced meanwhile by something else
      cannot_create(path, errno);
    }
    fresh.temp.clear();
    ::fchmod(fresh.fd.get(), 0700);
    if (still_there(parent, name, fresh.fd.get())) return std::move(fresh.fd);
  }
  throw WorkDirectoryTaken(path.string() + " keeps being replaced by other agents");
}
