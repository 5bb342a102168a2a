/*
 * Checks that trace_codec::encode escapes separators, the percent sign, control bytes and the
 * first letter of the sorting words, and that decode inverts it exactly while leaving malformed
 * escapes as they are.
 */
#include "trace_codec.h"

#include <gtest/gtest.h>

namespace {

TEST(TraceCodec, EncodesSeparatorsAndSortingWordsLosslessly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"main (/src/app.c:12)", "main (/src/app.c%3A12)"},
      {"a;b%c", "a%3Bb%25c"},
      {"run_deadlock_test", "run_%64eadlock_test"},
      {"do_operation", "do_%6Fperation"},
      {"line\nbreak\x1b", "line%0Abreak%1B"},
      {std::string("ends\x1ehere"), "ends%1Ehere"},  // the terminator of a text never appears raw
      {"plain-id.0", "plain-id.0"},
      {"", ""},
  };
  for (auto& [text, encoded] : cases) {
    EXPECT_EQ(trace_codec::encode(text), encoded) << text;
    EXPECT_EQ(trace_codec::decode(encoded), text) << encoded;
  }
  // What an encoder never writes is read as it is.
  EXPECT_EQ(trace_codec::decode("100%"), "100%");
  EXPECT_EQ(trace_codec::decode("%4"), "%4");
  EXPECT_EQ(trace_codec::decode("%zz%41"), "%zzA");
  // Every single byte value is encoded on its own, so no input of any kind can put the text
  // terminator into encoded output.
  for (int c = 0; c < 256; ++c)
    EXPECT_EQ(trace_codec::encode(std::string(1, static_cast<char>(c))).find(trace_codec::TEXT_END), std::string::npos) << c;
}

}  // namespace
