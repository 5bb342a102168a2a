// Where a text ends on a collection connection: the same bytes give the same texts wherever the
// kernel cut them, for a peer that frames its texts and for one that doesn't.
#include "text_assembler.h"
#include "trace_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> texts_of(std::string_view stream, std::size_t cut1, std::size_t cut2, std::size_t max = 1 << 20) {
  TextAssembler a(max);
  std::vector<std::string> out;
  auto keep = [&](std::string_view t) {
    EXPECT_LE(t.size(), max);
    out.emplace_back(t);
  };
  a.feed(stream.substr(0, cut1), keep);
  a.feed(stream.substr(cut1, cut2 - cut1), keep);
  a.feed(stream.substr(cut2), keep);
  a.quiet(keep);  // framed: ignored; unframed: what is left is whole
  return out;
}

TEST(TextAssembler, TextsDoNotDependOnWhereTheStreamIsCut) {
  const std::string E(1, trace_codec::TEXT_END);
  const std::string status = R"({"task_name": "t", "rank_info_list": [{"msg": "a } \"deadlock\" {"}]})";
  struct Case {
    std::string stream;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {E + "operation:a;x:1" + E + "deadlock id:1.0.1;frame0:caf\xc3\xa9" + E + "operation:cut",
       {"operation:a;x:1", "deadlock id:1.0.1;frame0:caf\xc3\xa9"}},
      {status + "\n" + status + "operation:a;x:1operation:b;deadlock:2deadlock id:3",
       {status, status, "operation:a;x:1", "operation:b;", "deadlock:2", "deadlock id:3"}},
      {"pre;a:1operation:send", {"pre;a:1operation:send"}},
      {"operation:a" + E + "operation:b" + E, {"operation:a", "operation:b"}},
  };
  for (auto& c : cases) {
    for (std::size_t i = 0; i <= c.stream.size(); ++i)
      for (std::size_t j = i; j <= c.stream.size(); ++j)
        ASSERT_EQ(texts_of(c.stream, i, j), c.texts) << c.stream << " cut at " << i << " and " << j;
  }
}

TEST(TextAssembler, LongTextsGoInPiecesThatKeepEachCharacterWhole) {
  TextAssembler a(10);
  std::vector<std::string> out;
  auto keep = [&](std::string_view t) { out.emplace_back(t); };
  a.feed(std::string(1, trace_codec::TEXT_END) + "abcdefghi\xc3\xa9xyz", keep);
  a.feed(std::string(1, trace_codec::TEXT_END), keep);
  EXPECT_EQ(out, (std::vector<std::string>{"abcdefghi", "\xc3\xa9xyz"}));
  EXPECT_TRUE(a.held().empty());
}

}  // namespace
