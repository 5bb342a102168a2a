#include "child_process.h"
#include "signal_wait.h"
#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

using namespace testing_support;

namespace {

// Where pidfd_open is missing (an old kernel, a seccomp filter), a child that ended within the
// test window must still count as ended, not as a debug server that keeps running.
TEST(ChildProcess, EndIsSeenWithoutProcessDescriptors) {
  for (bool deny : {false, true}) {
    int status = in_child([deny] {
      if (deny) deny_syscall(SYS_pidfd_open, ENOSYS);
      ChildProcess child({"/bin/sh", "-c", "echo bye >&2; exit 3"}, current_environment());
      if (deny && child.exit_fd() >= 0) return 2;  // the filter didn't take
      std::string out, err;
      bool running = child.communicate(Seconds(3), out, err);
      if (running) return 10;
      if (err != "bye\n") return 11;
      return child.running() ? 12 : 0;
    });
    EXPECT_EQ(status, 0) << (deny ? "without pidfd_open" : "with pidfd_open");
  }
}

// Kernels before 5.11 don't know close_range's close-on-exec flag (EINVAL), those before 5.9
// not the call (ENOSYS): a descriptor of ours without close-on-exec, as a library may open it,
// still stays out of the child; also where /proc/self/fd can't be listed.
TEST(ChildProcess, NoDescriptorOfOursLeaksWithoutCloseRange) {
  struct Case {
    int close_range_error;
    bool no_listing;
  };
  for (auto [error, no_listing] : {Case{ENOSYS, false}, Case{EINVAL, false}, Case{ENOSYS, true}}) {
    int status = in_child([error, no_listing] {
      UniqueFd opened(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!opened || ::dup2(opened.get(), 9) != 9) return 2;  // 9: without close-on-exec
      UniqueFd inherited(9);
      deny_syscall(SYS_close_range, error);
      if (no_listing) deny_syscall(SYS_getdents64, ENOSYS);
      // The child tells whether it has descriptor 9.
      ChildProcess child({"/bin/sh", "-c", "if { : <&9; } 2>/dev/null; then echo leaked; fi"}, current_environment());
      std::string out, err;
      if (child.communicate(Seconds(10), out, err)) return 3;
      return out.empty() ? 0 : 10;
    });
    EXPECT_EQ(status, 0) << "close_range failing with " << std::strerror(error)
                         << (no_listing ? ", /proc/self/fd not listed" : "");
  }
}

// A child is found whichever thread of its parent started it (the kernel lists children per
// thread), and a process without children has none.
TEST(ChildProcess, ChildrenOfEveryThreadAreFound) {
  std::optional<ChildProcess> child;
  std::thread([&] { child.emplace(std::vector<std::string>{"/bin/sleep", "10"}, current_environment()); }).join();
  auto children = children_of(::getpid());
  EXPECT_NE(std::find(children.begin(), children.end(), child->pid()), children.end());
  EXPECT_TRUE(children_of(child->pid()).empty());
  child->kill();
}

// A signal descriptor that can't be made must not leave SIGINT and SIGTERM blocked and unread.
TEST(SignalWait, FailedSignalDescriptorFailsStartUpAndBlocksNothing) {
  int status = in_child([] {
    deny_syscall(SYS_signalfd4, EMFILE);  // as when the process has no descriptor left
    try {
      install_signal_handler([](int) {});
      return 10;  // no error: start-up would go on with signals unread
    } catch (const std::system_error& e) {
      if (std::string(e.what()).find("signal") == std::string::npos) return 11;
    }
    sigset_t now;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, SIGTERM) || sigismember(&now, SIGINT) ? 12 : 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
