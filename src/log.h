// The process's one logger, "agent". Before config_logging it writes warnings and errors
// as bare text to standard error; afterwards to the rank's log file (and stdout with --debug).
#pragma once

#include <spdlog/spdlog.h>

#include <chrono>
#include <mutex>
#include <string>
#include <utility>

namespace agentlog {
spdlog::logger& logger();
// Name shown for the calling thread in log lines; set once when a thread starts.
void set_thread_name(std::string name);
const std::string& thread_name();
// Flushes every sink; called before the process ends without running destructors.
void flush();
// True once config_logging has run.
bool configured();

// At most one line per `interval` for one kind of trouble; the occasions held back in between
// are counted for the next line. Not locked: its user holds one lock around it, or one thread.
class LineGate {
 public:
  explicit LineGate(std::chrono::steady_clock::duration interval) : interval_(interval) {}
  // True when a line is due now; otherwise one more occasion is held back.
  bool due();
  // The occasions held back since the last line that was due.
  unsigned long take_unsaid() { return std::exchange(unsaid_, 0); }

 private:
  std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::time_point last_{};
  unsigned long unsaid_ = 0;
};

// Warnings about what peers or servers sent that had to be dropped: at most one line a
// second; the drops in between are counted into the next line, so a flood can't fill the log.
class DropReport {
 public:
  explicit DropReport(std::string what) : what_(std::move(what)) {}
  // `detail` is already made safe to log (see loggable()).
  void dropped(const std::string& detail);

 private:
  std::string what_;
  std::mutex mutex_;
  LineGate gate_{std::chrono::seconds(1)};
};
}  // namespace agentlog

void config_logging(const std::string& file_path, bool debug);

// The arguments are evaluated only when some sink takes the level: a debug message's payload
// text is never built at info level.
#define AGENT_LOG(level, ...)                                                          \
  do {                                                                                \
    spdlog::logger& agent_logger_ = agentlog::logger();                              \
    if (agent_logger_.should_log(level)) SPDLOG_LOGGER_CALL((&agent_logger_), level, __VA_ARGS__); \
  } while (0)
#define LOG_DEBUG(...) AGENT_LOG(spdlog::level::debug, __VA_ARGS__)
#define LOG_INFO(...) AGENT_LOG(spdlog::level::info, __VA_ARGS__)
#define LOG_WARNING(...) AGENT_LOG(spdlog::level::warn, __VA_ARGS__)
#define LOG_ERROR(...) AGENT_LOG(spdlog::level::err, __VA_ARGS__)

namespace agentlog {
// Runs a thread's whole body, named `name` in the log: what escapes the body is logged at error
// level and ends that thread only, never the process. False when the body failed.
template <class Body>
bool run_thread(std::string name, Body&& body) {
  set_thread_name(std::move(name));
  try {
    std::forward<Body>(body)();
    return true;
  } catch (const std::exception& e) {
    LOG_ERROR("Thread {} failed: {}", thread_name(), e.what());
  } catch (...) {
    LOG_ERROR("Thread {} failed", thread_name());
  }
  return false;
}
}  // namespace agentlog
