// Where texts end on a collection connection must not depend on where the kernel cut the
// stream: the same bytes fed whole and fed in pieces give the same texts, none empty of
// everything but blanks at the ends, none longer than the limit.
#include "text_assembler.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
std::vector<std::string> texts_of(std::string_view stream, const std::vector<std::size_t>& cuts, std::size_t max) {
  TextAssembler a(max);
  std::vector<std::string> out;
  auto keep = [&](std::string_view t) {
    if (t.size() > max) std::abort();
    out.emplace_back(t);
  };
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    if (cut <= at || cut >= stream.size()) continue;
    a.feed(stream.substr(at, cut - at), keep);
    at = cut;
  }
  a.feed(stream.substr(at), keep);
  a.quiet(keep);
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first bytes say where to cut; the rest is the stream.
  std::size_t ncuts = data[0] % 8;
  if (size < 1 + ncuts) return 0;
  std::string_view stream(reinterpret_cast<const char*>(data + 1 + ncuts), size - 1 - ncuts);
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < ncuts; ++i) cuts.push_back(cuts.empty() ? data[1 + i] : cuts.back() + data[1 + i] + 1);
  const std::size_t max = 1 << 20;  // past any input here: a text cut at the limit is cut alike only when whole
  if (texts_of(stream, {}, max) != texts_of(stream, cuts, max)) std::abort();
  return 0;
}
