// Child processes: an environment as a map, and one child started without a shell with its
// standard output and error on pipes, no other descriptor of ours and the descriptor limit we
// were started with. The debug-server launch is its only user; the owner kills and reaps its
// child when destroyed; orphans that come to us are reaped here too.
#pragma once

#include "unique_fd.h"
#include "signal_wait.h"

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <sys/types.h>
#include <vector>

using Environment = std::map<std::string, std::string>;
Environment current_environment();

// Makes this process the one that orphans below it are given to, so nothing it started, even
// through a child, can escape to init.
void become_subreaper();
// Reaps the children that have ended, but `keep`, whose owner reaps it: orphans of the
// workload, adopted as a subreaper, are gone as they end instead of piling up as zombies.
void reap_ended_children(pid_t keep);
// SIGKILLs and reaps every child this process still has (orphans it adopted as a subreaper),
// waiting at most `patience` for them to go.
void reap_adopted_children(Seconds patience);

// The children of `pid`, from /proc.
std::vector<pid_t> children_of(pid_t pid);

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
  // Hands both pipes to a thread of this object's that discards what the child writes, so a
  // talkative child never blocks on a full pipe.
  void drain_in_background();
  // SIGKILL to the child and every process below it (a debug server's workload), no wait;
  // harmless once the child has ended.
  void kill();
  // Reaps the child if it has ended; its wait status, or nothing while it runs.
  std::optional<int> try_reap();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  UniqueFd pidfd_;
  UniqueFd out_;
  UniqueFd err_;
  std::jthread drain_;  // last: stopped and joined first
};
