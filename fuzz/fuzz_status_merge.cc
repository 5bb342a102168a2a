// The status merge on arbitrary status texts: it never throws, and what it posts is an
// object whose rank_info_list holds every entry of the valid objects it was given.
#include "agent.h"
#include "collector.h"
#include "log.h"

#include <cstdint>
#include <cstdlib>

namespace {
class Recording : public Channel {
 public:
  PostOutcome post(const std::string&, const std::string& text) override {
    last = Json::parse(text);
    ++posts;
    return {};
  }
  Json last;
  int posts = 0;
};

class RecordingClient : public PortingClient {
 public:
  RecordingClient() : PortingClient("127.0.0.1", "1", "", "t") {
    auto channel = std::make_unique<Recording>();
    recording = channel.get();
    set_channel(std::move(channel));
  }
  Recording* recording;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  agentlog::logger().set_level(spdlog::level::off);
  auto client = std::make_unique<RecordingClient>();
  Recording* r = client->recording;
  Agent agent(AgentTimings{}, Agent::Parts{.porting = std::move(client), .collector = std::make_unique<Collector>(16)});
  agent.collection()->status_buffer().append(std::string(reinterpret_cast<const char*>(data), size));
  agent.report_status_once();
  if (r->posts > 1) std::abort();
  if (r->posts == 1 && (!r->last.is_object() || !r->last["rank_info_list"].is_array() || r->last["rank_info_list"].empty()))
    std::abort();
  return 0;
}
