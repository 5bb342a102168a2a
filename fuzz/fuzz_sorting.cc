// Sorting of received texts and parse_trace of what lands in the buffers: every trace begins
// with "operation", no deadlock text is empty, and every record writes as JSON that parses back.
#include "text.h"
#include "porting_client.h"
#include "server.h"
#include "trace_record.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace {
struct Fixture {
  TracePool pool{100000};
  TextList status, deadlock;
  AgentServer server{(std::filesystem::temp_directory_path() / ("fuzz-sort-" + std::to_string(getpid()) + ".sock")).string(),
                     pool, status, deadlock};
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture;
  std::string text = trim(std::string(reinterpret_cast<const char*>(data), size));
  if (text.empty() || !is_valid_utf8(text)) return 0;
  f->server.handle_text(text);
  while (f->pool.size()) {
    std::string trace = f->pool.pop();
    if (trace.rfind("operation", 0) != 0) std::abort();
    Json record = parse_trace(trace);
    if (Json::parse(to_json_text(record)) != record) std::abort();
  }
  while (auto d = f->deadlock.pop_newest()) {
    if (d->empty()) std::abort();
    Json::parse(to_json_text(parse_trace(*d)));
  }
  while (f->status.pop_newest()) {
  }
  return 0;
}
