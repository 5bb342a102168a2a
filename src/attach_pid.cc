/*
 * Holds the optional attach pid for the process; get_pid falls back to getpid when unset.
 */
#include "attach_pid.h"

#include <unistd.h>

namespace {
std::optional<pid_t> g_attach_pid;
}  // namespace

void set_attach_pid(std::optional<pid_t> pid) { g_attach_pid = pid; }
std::optional<pid_t> attach_pid() { return g_attach_pid; }
pid_t get_pid() { return g_attach_pid.value_or(::getpid()); }
