#include "agent.h"
#include "log.h"

#include <cstdlib>

int main(int argc, char** argv) {
  int status = agent_main(argc, argv, AgentTimings{});
  // The agent's threads are never joined and may still run: end without static destructors racing them.
  agentlog::flush();
  std::_Exit(status);
}
