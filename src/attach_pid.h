// The process of the user's that the debug server attaches to in attach mode (from the
// node-pids map), and the pid that stands for this rank's workload in its reports.
#pragma once

#include <optional>
#include <sys/types.h>

// The process id that lldb-server attaches to; none until attach mode sets it.
void set_attach_pid(std::optional<pid_t> pid);
std::optional<pid_t> attach_pid();
// The attach pid, else this process's own.
pid_t get_pid();
