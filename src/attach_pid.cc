#include "attach_pid.h"

#include <unistd.h>

namespace {
long g_attach_pid = -1;
}  // namespace

void set_attach_pid(long pid) { g_attach_pid = pid; }
long attach_pid() { return g_attach_pid; }
long get_pid() { return g_attach_pid >= 0 ? g_attach_pid : static_cast<long>(::getpid()); }
