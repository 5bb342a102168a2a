/*
 * Checks UTF-8 validation against several malformed byte sequences, replacement of a bad byte, and
 * whitespace trimming.
 */
#include "text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Text, Utf8) {
  EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9 \xf0\x9f\x98\x80"));
  for (std::string bad : {"\xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"}) EXPECT_FALSE(is_valid_utf8(bad));
  EXPECT_EQ(to_valid_utf8("a\xffz"), "a\xef\xbf\xbdz");
  EXPECT_EQ(trim(" \t\nx y\r\n "), "x y");
}

}  // namespace
