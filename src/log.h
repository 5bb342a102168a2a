// The process's one logger, "agent". Before config_logging it writes warnings and errors
// as bare text to standard error; afterwards to the rank's log file (and stdout with --debug).
#pragma once

#include <spdlog/spdlog.h>

#include <string>

namespace agentlog {
spdlog::logger& logger();
// Name shown for the calling thread in log lines; set once when a thread starts.
void set_thread_name(std::string name);
const std::string& thread_name();
// Flushes every sink; called before the process ends without running destructors.
void flush();
// True once config_logging has run.
bool configured();
}  // namespace agentlog

void config_logging(const std::string& file_path, bool debug);

#define AGENT_LOG(level, ...) SPDLOG_LOGGER_CALL((&agentlog::logger()), level, __VA_ARGS__)
#define LOG_DEBUG(...) AGENT_LOG(spdlog::level::debug, __VA_ARGS__)
#define LOG_INFO(...) AGENT_LOG(spdlog::level::info, __VA_ARGS__)
#define LOG_WARNING(...) AGENT_LOG(spdlog::level::warn, __VA_ARGS__)
#define LOG_ERROR(...) AGENT_LOG(spdlog::level::err, __VA_ARGS__)
