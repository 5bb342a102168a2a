// The process of the user's that the debug server attaches to in attach mode (from the
// node-pids map), and the pid that stands for this rank's workload in its reports.
#pragma once

// The process id that lldb-server attaches to; -1 until attach mode sets it.
void set_attach_pid(long pid);
long attach_pid();
long get_pid();
