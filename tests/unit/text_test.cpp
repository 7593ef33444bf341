/*
 * Pins the edge cases of the text helpers by comparing literal inputs with exact outputs: counting
 * and cutting by code point, repairing UTF-8, printing doubles, shortening errors, and cleaning
 * strings. The tests share no state.
 */
#include "base/text.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace velloran::base {
namespace {

TEST(Utf8, LengthAndTruncationCountCodePoints) {
  // The literal is split after \xFF because a hex escape swallows the hex digits that follow it,
  // "b" included.
  const std::string s = "猫a😀\xFF" "b";  // 3-byte, 1-byte, 4-byte, invalid, 1-byte
  EXPECT_EQ(utf8Length(s), 5u);
  EXPECT_EQ(utf8Truncate(s, 1), "猫");
  EXPECT_EQ(utf8Truncate(s, 3), "猫a😀");
  EXPECT_EQ(utf8Truncate(s, 99), s);
  EXPECT_EQ(toValidUtf8(s), "猫a😀\uFFFDb");
  // Overlong encodings and surrogates are invalid, a cut sequence too.
  EXPECT_EQ(toValidUtf8("\xC0\xAF|\xED\xA0\x80|\xE7\x8C"),
            "\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD");
}

TEST(TrimNum, PlainDecimalWithoutExponent) {
  struct Case {
    double x;
    const char* want;
  } cases[] = {{3, "3"}, {0.25, "0.25"}, {12.5, "12.5"}, {-6, "-6"}, {1e21, "1000000000000000000000"},
               {1e-7, "0.0000001"}, {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& c : cases) EXPECT_EQ(trimNum(c.x), c.want);
  EXPECT_EQ(trimNum(std::numeric_limits<double>::quiet_NaN()), "NaN");
}

TEST(TrimErr, CutsAt200CodePoints) {
  EXPECT_EQ(trimErrText(std::string(200, 'x')), std::string(200, 'x'));
  std::string long201;
  // Each character is three bytes, so a cut at 200 bytes instead of 200 code points would show
  // here.
  for (int i = 0; i < 201; ++i) long201 += "错";
  std::string want;
  for (int i = 0; i < 200; ++i) want += "错";
  EXPECT_EQ(trimErr(Error(long201)), want + "...");
}

TEST(TextHelpers, SanitizeAndTrim) {
  EXPECT_EQ(sanitize("  a:b/c?d\\e|f\"g*h<i>j\tk\nl\r  "), "abcdefghijkl");
  // Only the slash goes: the spaces on both sides of it stay, which leaves two.
  EXPECT_EQ(sanitize(" 猫 / 狗 "), "猫  狗");
  EXPECT_EQ(trimSpace("\u3000 提示词\u00A0\n"), "提示词");
  EXPECT_EQ(trimSpace(" \t "), "");
  EXPECT_EQ(toLowerASCII("OK Queued 猫"), "ok queued 猫");
}

}  // namespace
}  // namespace velloran::base
