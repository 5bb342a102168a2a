#include "log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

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

// The module is the source file's base name without its extension.
class ModuleName : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view file = msg.source.filename ? msg.source.filename : "";
    if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    if (auto dot = file.find('.'); dot != std::string_view::npos) file = file.substr(0, dot);
    dest.append(file.data(), file.data() + file.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<ModuleName>(); }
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
    auto early = std::make_shared<spdlog::sinks::stderr_sink_mt>();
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
  // Never destroyed: detached threads may still log while the process ends.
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
}  // namespace agentlog

void config_logging(const std::string& file_path, bool debug) {
  auto& s = state();
  std::vector<spdlog::sink_ptr> sinks;
  if (debug) {
    auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    out->set_level(spdlog::level::debug);
    out->set_formatter(line_formatter());
    sinks.push_back(out);
  }
  auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file_path, /*truncate=*/false);
  file->set_level(debug ? spdlog::level::debug : spdlog::level::info);
  file->set_formatter(line_formatter());
  sinks.push_back(file);
  s.dist->set_sinks(std::move(sinks));
  s.logger->set_level(debug ? spdlog::level::debug : spdlog::level::info);
  s.configured = true;
}
