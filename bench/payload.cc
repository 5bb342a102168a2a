// Payload building: parse 256 traces and write their trace-groups payload, as the report
// thread does once a second. Prints the time per batch. Goal: under 0.5 ms.
#include "agent.h"

#include <chrono>
#include <cstdio>

namespace {
// A channel that posts nowhere: it only adds up the bytes of each payload and returns a default
// outcome.
class Counting : public Channel {
 public:
  PostOutcome post(const std::string&, const std::string& text) override {
    bytes += text.size();
    return {};
  }
  std::size_t bytes = 0;
};

class CountingClient : public PortingClient {
 public:
  CountingClient() : PortingClient("127.0.0.1", "1", "", "bench") {
    auto channel = std::make_unique<Counting>();
    // The raw pointer stays valid after the channel passes to the client and the client to the
    // agent, for as long as the agent lives.
    counting = channel.get();
    set_channel(std::move(channel));
  }
  Counting* counting;
};
}  // namespace

int main() {
  auto client = std::make_unique<CountingClient>();
  // Taken before the client is moved into the agent.
  Counting* counting = client->counting;
  Agent agent(AgentTimings{}, {.porting = std::move(client), .collector = std::make_unique<Collector>(256)});
  const int batches = 2000;
  double total = 0, worst = 0;
  for (int b = 0; b < batches; ++b) {
    for (int i = 0; i < 256; ++i)
      agent.collection()->buffer().append("operation:summary;rank:" + std::to_string(i) +
                           ";call:MPI_Allreduce;calls:1234;bytes:98765;ns:5566778;comm:world.0;note:caf\xc3\xa9");
    // Only the report is timed; appending the 256 traces stays outside the measured time.
    auto t0 = std::chrono::steady_clock::now();
    agent.reporter()->report_group_info();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    total += ms;
    worst = std::max(worst, ms);
  }
  // Payload bytes are averaged over all batches.
  std::printf("256 traces parsed and written: mean %.3f ms, worst %.3f ms per batch (%zu bytes a payload)\n",
              total / batches, worst, counting->bytes / batches);
  return 0;
}
