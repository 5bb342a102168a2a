#include "collector.h"

#include "log.h"

Collector::Collector(std::size_t capacity, std::size_t text_bytes)
    : buffer_(capacity), status_buffer_(text_bytes), deadlock_buffer_(text_bytes) {}

Collector::~Collector() = default;

void Collector::listen(const std::string& path, CollectionHooks hooks) {
  server_ = std::make_unique<AgentServer>(path, buffer_, status_buffer_, deadlock_buffer_, std::move(hooks));
}

void Collector::start() {
  if (!server_ || accept_loop_.joinable()) return;
  accept_loop_ = std::jthread([server = server_.get()](std::stop_token stop) {
    agentlog::run_thread("uds-accept", [&] { server->start(stop); });
  });
}
