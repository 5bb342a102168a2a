// The bridge between a workload's PMI client and MPICH's launcher. The launcher hands each rank a
// connected socket (PMI_FD) that cannot reach a workload started by the debug server, so the Agent
// keeps it here and the workload connects to a loopback port instead (PMI_PORT). One per Agent.
#pragma once

#include "unique_fd.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

class PmiRelay {
 public:
  // The relay for the launcher's socket in PMI_FD; none when PMI_FD is unset, or names no socket
  // (logged: the workload then meets the launcher as it would without the agent).
  static std::unique_ptr<PmiRelay> from_environment();

  // Takes `launcher`, a connected stream socket, listens on 127.0.0.1 and starts relaying.
  // Throws std::system_error when it can't listen.
  explicit PmiRelay(UniqueFd launcher);
  ~PmiRelay();  // stops the relay: both connections and the listener are closed
  PmiRelay(const PmiRelay&) = delete;
  PmiRelay& operator=(const PmiRelay&) = delete;

  // What PMI_PORT holds for the workload: "127.0.0.1:<port>".
  const std::string& address() const { return address_; }
  // True once either side closed and what it had sent reached the other.
  bool finished() const { return finished_; }
  // Bytes relayed so far, workload to launcher and back.
  std::size_t to_launcher() const { return to_launcher_; }
  std::size_t to_workload() const { return to_workload_; }

 private:
  void run();
  // True when the peer of `conn` runs as this process's user: the loopback port is open to the
  // whole machine, and only the workload may speak for this rank to the launcher.
  static bool peer_is_ours(int conn);

  UniqueFd launcher_;
  UniqueFd listener_;
  UniqueFd wake_;  // an eventfd: the destructor's stop
  std::string address_;
  std::atomic<bool> finished_{false};
  std::atomic<std::size_t> to_launcher_{0}, to_workload_{0};
  std::thread thread_;  // last: started once everything it uses exists
};
