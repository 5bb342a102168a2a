// The main thread's waits that notice signals: SIGINT, SIGTERM and SIGHUP are blocked in every
// thread and read on the main thread through a signalfd. Each wait runs the handler for a signal
// that arrives and then goes on for its remaining time. Used by the agent's stages and the launch.
#pragma once

#include "clock.h"
#include "fatal_error.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct pollfd;

// Blocks the signals before any thread starts and remembers the handler; SIGPIPE is ignored.
// Throws when the signals can't be read (and leaves them unblocked then).
void install_signal_handler(std::function<void(int)> handler);
// The last signal a wait handled, 0 before any: for waits that a signal ends early.
int last_signal();
// How many signals the waits have handled so far: a wait that a signal must end compares it.
unsigned signal_count();

// A wait that a signal ended (SIGTERM while waiting for the local master, say): the agent ends
// with 128 + the signal.
class Interrupted : public FatalError {
 public:
  explicit Interrupted(const std::string& what) : FatalError(what, 128 + last_signal(), Saying::stopped) {}
};
// Polls `fds` and the signals until one of `fds` is ready (their count) or `deadline` passes (0).
int main_poll(std::vector<pollfd>& fds, std::optional<Clock::time_point> deadline);
// Waits until `fd` is readable (true) or `deadline` passes (false); fd < 0 waits for the deadline.
bool main_wait(int fd, std::optional<Clock::time_point> deadline);
void main_sleep(Seconds duration);
