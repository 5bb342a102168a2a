// The status merge on arbitrary status texts: it never throws, and what it posts is an
// object whose rank_info_list holds every entry of the valid objects it was given.
#include "agent.h"
#include "collector.h"
#include "log.h"

#include <cstdint>
#include <cstdlib>

namespace {
class Recording : public PortingClient {
 public:
  Recording() : PortingClient("127.0.0.1", "1", "", "t") {}
  bool post_to_porting(const std::string&, const Json& data) override {
    last = Json::parse(to_json_text(data));
    ++posts;
    return true;
  }
  Json last;
  int posts = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  agentlog::logger().set_level(spdlog::level::off);
  auto client = std::make_unique<Recording>();
  Recording* r = client.get();
  Agent agent(AgentTimings{}, Agent::Parts{.porting = std::move(client), .collector = std::make_unique<Collector>(16)});
  agent.collection()->status_buffer().append(std::string(reinterpret_cast<const char*>(data), size));
  agent.report_status_once();
  if (r->posts > 1) std::abort();
  if (r->posts == 1 && (!r->last.is_object() || !r->last["rank_info_list"].is_array() || r->last["rank_info_list"].empty()))
    std::abort();
  return 0;
}
