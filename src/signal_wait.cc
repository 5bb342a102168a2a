#include "signal_wait.h"

#include "unique_fd.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

namespace {
struct SignalState {
  UniqueFd fd;
  std::function<void(int)> handler;
  std::atomic<int> last{0};
  std::atomic<unsigned> count{0};
};
SignalState& signals() {
  static SignalState* s = new SignalState;
  return *s;
}

}  // namespace

int main_poll(std::vector<pollfd>& fds, std::optional<Clock::time_point> deadline) {
  auto& sig = signals();
  std::vector<pollfd> all = fds;
  if (sig.fd) all.push_back({sig.fd.get(), POLLIN, 0});
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    }
    for (auto& p : all) p.revents = 0;
    int n = ::poll(all.data(), all.size(), timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "poll");
    if (sig.fd && all.back().revents) {
      signalfd_siginfo info{};
      while (::read(sig.fd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        sig.last = static_cast<int>(info.ssi_signo);
        ++sig.count;
        if (sig.handler) sig.handler(static_cast<int>(info.ssi_signo));
      }
    }
    int ready = 0;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      fds[i].revents = all[i].revents;
      if (fds[i].revents) ++ready;
    }
    if (ready) return ready;
    if (deadline && Clock::now() >= *deadline) return 0;
  }
}

void install_signal_handler(std::function<void(int)> handler) {
  auto& sig = signals();
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  // A closed terminal or session ends the agent the way its launcher would.
  sigaddset(&mask, SIGHUP);
  // A peer or console that went away is an error of that write, never the agent's end.
  ::signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread starts, so every later thread inherits the mask.
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &mask, &before);
  if (!sig.fd) {
    int fd = ::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
      // Blocked signals nobody reads would make the agent deaf to its launcher.
      int error = errno;
      ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
      throw std::system_error(error, std::generic_category(), "cannot read signals through a signalfd");
    }
    sig.fd = UniqueFd(fd);
  }
  sig.handler = std::move(handler);
}

int last_signal() { return signals().last.load(); }

unsigned signal_count() { return signals().count.load(); }

bool main_wait(int fd, std::optional<Clock::time_point> deadline) {
  std::vector<pollfd> fds;
  if (fd >= 0) fds.push_back({fd, POLLIN, 0});
  return main_poll(fds, deadline) > 0;
}

void main_sleep(Seconds duration) {
  main_wait(-1, Clock::now() + std::chrono::duration_cast<Clock::duration>(duration));
}

