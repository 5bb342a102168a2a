// A rank's work directory: made fresh (empty, 0700, this user's) and held by an flock for the
// agent's run, so that no agent of another job empties or reuses it while this one works there;
// and the test that no other user can swap the entries of the directory it lies in. The Agent's
// make_work_directory() and its choice of the per-job level call it.
#pragma once

#include "fatal_error.h"
#include "unique_fd.h"

#include <filesystem>
#include <stdexcept>

// A work directory that can't be made or held: the agent ends with status 2 and this message.
class WorkDirectoryError : public FatalError {
 public:
  explicit WorkDirectoryError(const std::string& what) : FatalError(what, 2) {}
};

// The directory is held by a live agent or is another user's: it is neither emptied nor reused.
class WorkDirectoryTaken : public WorkDirectoryError {
 public:
  using WorkDirectoryError::WorkDirectoryError;
};

enum class WorkDirectoryLock {
  required,  // a level that other jobs share: unlockable counts as taken
  if_any,    // a level of this job's alone: held where the file system takes locks
};

// True when users other than this one (and its owner) may create entries in the directory
// `fd` holds: writable by its group or by others.
bool shared_by_others(int fd);
// Throws WorkDirectoryError "cannot use the directory <shown>: ..." when other users could
// rename or remove what this user makes in the directory `fd` holds (writable by them without
// the sticky bit): nothing made there could be trusted to stay where it was made.
void check_no_swaps(int fd, const std::filesystem::path& shown);

// Makes `path` a fresh directory and returns the descriptor that holds its lock (close-on-exec;
// the lock goes with the process, also when it is killed). A directory that no live agent holds
// is emptied through its descriptor and replaced by a fresh one; a link in its place is removed,
// never followed. The parent must be one where no other user can swap entries. Throws
// WorkDirectoryTaken, or WorkDirectoryError "cannot create the work directory <path>: <reason>".
UniqueFd claim_work_directory(const std::filesystem::path& path, WorkDirectoryLock lock);
// The same in the directory `parent_fd` holds, whose name for messages is path.parent_path():
// `path` itself is never looked up.
UniqueFd claim_work_directory(int parent_fd, const std::filesystem::path& path, WorkDirectoryLock lock);
