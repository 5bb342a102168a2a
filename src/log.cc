#include "log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <filesystem>
#include <memory>

namespace {

thread_local std::string t_thread_name = "main";

// spdlog's own %l prints "warning"; the log layout wants the upper-case names.
class LevelName : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name = "DEBUG";
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      default: name = "ERROR"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

class ThreadName : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override {
    dest.append(t_thread_name.data(), t_thread_name.data() + t_thread_name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<ThreadName>(); }
};

// The files one module of the agent is split into: their lines name the module, so the log
// reads the same whichever file a function lives in.
constexpr std::pair<std::string_view, std::string_view> MODULE_OF_FILE[] = {
    {"agent_launch", "agent"}, {"launch_plan", "agent"},  {"reporter", "agent"},   {"status_merge", "agent"},
    {"attach_pid", "utils"},   {"file_removal", "utils"}, {"input_checks", "utils"}, {"job_key", "utils"},
    {"port_use", "utils"},     {"proc_info", "utils"},    {"rank_env", "utils"},
};

// The module is the source file's base name without its extension, or the module it is part of.
class ModuleName : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view file = msg.source.filename ? msg.source.filename : "";
    if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    if (auto dot = file.find('.'); dot != std::string_view::npos) file = file.substr(0, dot);
    for (const auto& [part, module] : MODULE_OF_FILE)
      if (file == part) file = module;
    dest.append(file.data(), file.data() + file.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<ModuleName>(); }
};

// A console: standard output with --debug, standard error before the log is set up. A
// console that went away (a pipe whose reader ended, a closed terminal) is left alone from then
// on, and the file log says so once. One that stops taking lines (a pipe nobody reads) costs
// lines, never the process: every thread logs under one lock, and the main thread must still
// act on a signal within a second. Lines it didn't take are counted and said once it takes
// lines again.
class ConsoleSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  ConsoleSink(int fd, const char* name, spdlog::sink_ptr file) : fd_(fd), name_(name), file_(std::move(file)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (gone_) return;
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (unshown_) {
      if (!writable(0)) {
        ++unshown_;
        return;
      }
      const std::string note = std::string(cut_ ? "\n" : "") + "[" + std::to_string(unshown_) + " lines not shown: " +
                               name_ + " did not take them]\n";
      unshown_ = 0;
      cut_ = false;
      if (!put(note, msg)) return;
    }
    put(std::string_view(line.data(), line.size()), msg);
  }
  void flush_() override {}

 private:
  // Writable now, or within `wait_ms`.
  bool writable(int wait_ms) {
    pollfd p{fd_, POLLOUT, 0};
    for (;;) {
      int r = ::poll(&p, 1, wait_ms);
      if (r < 0 && errno == EINTR) continue;
      return r != 0;  // an error shows in the write that follows
    }
  }

  // Writes `text` in pieces a pipe that polls writable takes without blocking.
  bool put(std::string_view text, const spdlog::details::log_msg& msg) {
    const std::size_t size = text.size();
    while (!text.empty()) {
      if (!writable(100)) {
        ++unshown_;
        cut_ = text.size() != size;
        return false;
      }
      ssize_t n = ::write(fd_, text.data(), std::min<std::size_t>(text.size(), PIPE_BUF));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) {
        gone_ = true;
        if (file_) {
          std::string note = "Stopped logging to " + name_ + ": " + std::strerror(errno);
          spdlog::details::log_msg said(msg.source, msg.logger_name, spdlog::level::warn, note);
          file_->log(said);
          file_->flush();
        }
        return false;
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  int fd_;
  std::string name_;
  spdlog::sink_ptr file_;
  bool gone_ = false;
  unsigned long unshown_ = 0;  // lines the console didn't take since it last did
  bool cut_ = false;           // the last of them was cut part-way
};

std::unique_ptr<spdlog::formatter> line_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<LevelName>('k').add_flag<ThreadName>('q').add_flag<ModuleName>('w');
  f->set_pattern("%Y-%m-%d %H:%M:%S,%e] [%k] [processID:%P] [%q] [%w:%!:%#] %v");
  return f;
}

struct State {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::logger> logger;
  bool configured = false;
  State() {
    auto early = std::make_shared<ConsoleSink>(STDERR_FILENO, "standard error", nullptr);
    early->set_level(spdlog::level::warn);
    early->set_pattern("%v");
    dist->add_sink(early);
    logger = std::make_shared<spdlog::logger>("agent", dist);
    // The lowest level any sink takes: what no sink takes isn't even formatted.
    logger->set_level(spdlog::level::warn);
    logger->flush_on(spdlog::level::trace);
  }
};

State& state() {
  // Never destroyed: threads that are never joined may still log while the process ends.
  static State* s = new State;
  return *s;
}

}  // namespace

namespace agentlog {
spdlog::logger& logger() { return *state().logger; }
void set_thread_name(std::string name) { t_thread_name = std::move(name); }
const std::string& thread_name() { return t_thread_name; }
void flush() { state().logger->flush(); }
bool configured() { return state().configured; }

bool LineGate::due() {
  auto now = std::chrono::steady_clock::now();
  if (last_ != std::chrono::steady_clock::time_point{} && now - last_ < interval_) {
    ++unsaid_;
    return false;
  }
  last_ = now;
  return true;
}

void DropReport::dropped(const std::string& detail) {
  unsigned long unsaid;
  {
    std::lock_guard lock(mutex_);
    if (!gate_.due()) return;
    unsaid = gate_.take_unsaid();
  }
  if (unsaid)
    LOG_WARNING("Dropped {}: {} ({} more dropped since the last line)", what_, detail, unsaid);
  else
    LOG_WARNING("Dropped {}: {}", what_, detail);
}
}  // namespace agentlog

void config_logging(const std::string& file_path, bool debug) {
  auto& s = state();
  std::vector<spdlog::sink_ptr> sinks;
  auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file_path, /*truncate=*/false);
  file->set_level(debug ? spdlog::level::debug : spdlog::level::info);
  file->set_formatter(line_formatter());
  if (debug) {
    auto out = std::make_shared<ConsoleSink>(STDOUT_FILENO, "standard output", file);
    out->set_level(spdlog::level::debug);
    out->set_formatter(line_formatter());
    sinks.push_back(out);
  }
  sinks.push_back(file);
  s.dist->set_sinks(std::move(sinks));
  s.logger->set_level(debug ? spdlog::level::debug : spdlog::level::info);
  s.configured = true;
}
