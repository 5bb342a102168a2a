/*
 * Builds the trace pool and two text buffers, hands them to the socket server that listen makes,
 * and runs that server's accept loop on a thread of its own. If the loop throws, the reason is
 * stored under a mutex and the eventfd is bumped, so failure_fd turns readable and stays so. A
 * second start, or one before listen, does nothing.
 */
#include "collector.h"

#include "log.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

Collector::Collector(std::size_t capacity, std::size_t text_bytes)
    : buffer_(capacity),
      status_buffer_(text_bytes),
      deadlock_buffer_(text_bytes),
      failed_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!failed_) throw std::system_error(errno, std::generic_category(), "eventfd");
}

Collector::~Collector() = default;

void Collector::listen(const std::string& path, CollectionHooks hooks) {
  server_ = std::make_unique<AgentServer>(path, buffer_, status_buffer_, deadlock_buffer_, std::move(hooks));
}

void Collector::start() {
  if (!server_ || accept_loop_.joinable()) return;
  accept_loop_ = std::jthread([this, server = server_.get()](std::stop_token stop) {
    agentlog::run_thread("uds-accept", [&] {
      try {
        server->start(stop);
      } catch (const std::exception& e) {
        {
          std::lock_guard lock(failure_mutex_);
          failure_ = e.what();
        }
        // Written only after the reason is stored, so whoever wakes on failure_fd finds failure()
        // already set; the exception is then rethrown to run_thread.
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(failed_.get(), &one, sizeof one);
        throw;
      }
    });
  });
}

std::optional<std::string> Collector::failure() const {
  std::lock_guard lock(failure_mutex_);
  return failure_;
}
