// Text rules: UTF-8 repair, white space, character counts.
#include <cmath>

#include <gtest/gtest.h>

#include "core/text.hpp"

namespace mc {
namespace {

TEST(Text, ValidUtf8ReplacesEachBadSequenceOnce) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"},
      {"a\xff" "b", "a\ufffd" "b"},
      {"\xe2\x82" "A", "\ufffd" "A"},             // a cut three-byte sequence
      {"\xf0\x9f\x98", "\ufffd"},                 // a cut four-byte sequence at the end
      {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},     // a surrogate
      {"\xc0\xaf", "\ufffd\ufffd"},               // an over-long form
      {"\xf4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},  // beyond U+10FFFF
      {"\x80\x80", "\ufffd\ufffd"},
  };
  for (auto& c : cases) EXPECT_EQ(valid_utf8(c.in), c.out) << c.in;
}

TEST(Text, DecodeUtf8ReplacesEachBadSequenceWhole) {
  struct Case {
    std::string in;
    std::u32string want;
  } cases[] = {
      {"abc", U"abc"},
      {"Gr\xc3\xbc\xc3\x9f" "e", U"Gr\u00fc\u00dfe"},
      {"\xe4\xb8\x96\xf0\x9f\x98\x80", U"\u4e16\U0001F600"},
      {"a\xff" "b", U"a\ufffdb"},
      {"\xc3", U"\ufffd"},               // cut short at the end
      {"\xe4\xb8" "a", U"\ufffda"},      // cut short before an ASCII byte
      {"\xc0\xaf", U"\ufffd\ufffd"},     // overlong lead byte, then a stray continuation
      {"\xed\xa0\x80", U"\ufffd"},       // a surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(decode_utf8(c.in), c.want) << c.in;
}

TEST(Text, TrimAndCount) {
  EXPECT_EQ(trim_white(" \t\n a b \u00a0\u2003\u3000"), "a b");
  EXPECT_EQ(trim_white("\u200b"), "\u200b");  // zero-width space is not white space
  EXPECT_EQ(trim_white("\u0085x\u2028"), "x");
  EXPECT_EQ(trim_white("   "), "");
  EXPECT_EQ(count_chars("a\xc3\xa9\xf0\x9f\x98\x80"), 3u);
  EXPECT_EQ(first_chars("a\xc3\xa9\xf0\x9f\x98\x80z", 3), "a\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(first_chars("ab", 5), "ab");
  EXPECT_EQ(single_char("\xf0\x9f\x98\x80"), std::optional<char32_t>(U'\U0001F600'));
  EXPECT_EQ(single_char("ab"), std::nullopt);
}

TEST(Text, Conversions) {
  EXPECT_EQ(to_i32(-1.9), -1);
  EXPECT_EQ(to_i32(NAN), 0);
  EXPECT_EQ(to_i32(3e9), 2147483647);
  EXPECT_EQ(to_u32(-5), 0u);
  EXPECT_EQ(to_u32(5e9), 4294967295u);
  EXPECT_EQ(round_i32(2.5), 3);
  EXPECT_EQ(round_i32(-2.5), -3);
  EXPECT_EQ(round_i32(INFINITY), 2147483647);
}

}  // namespace
}  // namespace mc
