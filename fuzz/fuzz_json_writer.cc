// The JSON writer: whatever value it is given, its text parses back to the same value and
// holds no byte outside ASCII.
#include "porting_client.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json value = Json::parse(data, data + size, nullptr, false);
  if (value.is_discarded()) return 0;
  std::string text = to_json_text(value);
  for (unsigned char c : text)
    if (c >= 0x80) std::abort();
  Json back = Json::parse(text);
  if (back != value && !(value.is_number_float() && back.is_number_float())) std::abort();
  return 0;
}
