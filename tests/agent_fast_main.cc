// The agent with every wait shortened, for process-level tests only (never staged or
// installed). AGENT_TEST_TIMINGS="linger=2,launch_test=1,..." picks the values in seconds (and "pool=N"
// the trace pool's capacity).
#include "agent.h"
#include "log.h"

#include <cstdlib>
#include <sstream>
#include <string>

// Starts from shortened defaults for eight of the timings; the fields not set here keep whatever
// AgentTimings gives them unless AGENT_TEST_TIMINGS names them.
int main(int argc, char** argv) {
  AgentTimings t;
  t.launch_test = Seconds(1);
  t.attempt_interval = Seconds(0.5);
  t.exit_interval = Seconds(0.2);
  t.exit_timeout = Seconds(1);
  t.linger = Seconds(1);
  t.report_interval = Seconds(0.2);
  t.status_interval = Seconds(0.5);
  t.forward_retry = Seconds(1);
  // Items are split on commas, and an item without '=' is skipped. std::stod throws on a value
  // that isn't a number, and unknown keys are ignored. Example: "linger=2,pool=8" sets linger to 2
  // s, and the pool capacity to 8 by truncating the parsed number.
  if (const char* chosen = std::getenv("AGENT_TEST_TIMINGS")) {
    std::stringstream in(chosen);
    for (std::string item; std::getline(in, item, ',');) {
      auto eq = item.find('=');
      if (eq == std::string::npos) continue;
      std::string key = item.substr(0, eq);
      Seconds value(std::stod(item.substr(eq + 1)));
      if (key == "launch_test") t.launch_test = value;
      else if (key == "attempt_interval") t.attempt_interval = value;
      else if (key == "exit_interval") t.exit_interval = value;
      else if (key == "exit_timeout") t.exit_timeout = value;
      else if (key == "linger") t.linger = value;
      else if (key == "report_interval") t.report_interval = value;
      else if (key == "status_interval") t.status_interval = value;
      else if (key == "forward_retry") t.forward_retry = value;
      else if (key == "retry_first") t.retry_first = value;
      else if (key == "retry_last") t.retry_last = value;
      else if (key == "final_flush") t.final_flush = value;
      else if (key == "probe_timeout") t.probe_timeout = value;
      else if (key == "deadlock_scale") t.deadlock_scale = value.count();
      else if (key == "pool") t.pool_capacity = static_cast<std::size_t>(value.count());
    }
  }
  // The log is flushed by hand because std::_Exit runs neither atexit handlers nor static
  // destructors.
  int status = agent_main(argc, argv, t);
  agentlog::flush();
  std::_Exit(status);
}
