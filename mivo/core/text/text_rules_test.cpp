/*
 * Exercises the blank, trim and clean rules where their character sets differ, with U+001F, U+0085
 * and U+0000 as the telling cases. Inputs with an embedded NUL use the `sv` suffix, because a
 * plain literal turned into a view would end at the first NUL.
 */
#include <gtest/gtest.h>

#include "mivo/core/text/text_rules.h"

namespace mivo {
namespace {

using namespace std::string_view_literals;

TEST(TextRules, Blank) {
  EXPECT_TRUE(text_is_blank(""));
  EXPECT_TRUE(text_is_blank("\x1F\x1F\x1F"));
  EXPECT_TRUE(text_is_blank(" \t\u3000\u00A0\u2028"));
  EXPECT_FALSE(text_is_blank("\u0085"));
  EXPECT_FALSE(text_is_blank("  x "));
  EXPECT_FALSE(text_is_blank("\xFF"));
}

TEST(TextRules, Trims) {
  EXPECT_EQ(text_trim_blank("\x1C a b\u3000"), "a b");
  // The blank trim keeps NUL, while the white space trim on the next line removes it along with
  // U+0085.
  EXPECT_EQ(text_trim_blank("\0x\0"sv), "\0x\0"sv);
  EXPECT_EQ(text_trim_whitespace("\0 x\u0085\0"sv), "x");
  EXPECT_EQ(text_trim_whitespace("\x1Fx"), "\x1Fx");
  EXPECT_EQ(text_trim_whitespace(" \t "), "");
  EXPECT_EQ(text_trim_either_char(" \t value \t", U' ', U'\t'), "value");
  // Giving the same character twice trims just that one, and its two bytes go together.
  EXPECT_EQ(text_trim_either_char("\u00E9a\u00E9", U'\u00E9', U'\u00E9'), "a");
}

TEST(TextRules, Clean) {
  struct Case {
    std::string_view name;
    std::string_view input;
    bool want;
  };
  const Case cases[] = {
      {.name = "plain", .input = "Acme Corp", .want = true},
      {.name = "non-ASCII", .input = "caf\u00E9 \U0001F600", .want = true},
      {.name = "leading space", .input = " a", .want = false},
      {.name = "trailing U+3000", .input = "a\u3000", .want = false},
      {.name = "trailing U+0085", .input = "a\u0085", .want = false},
      {.name = "zero width space", .input = "a\u200Bb", .want = false},
      {.name = "BOM", .input = "\uFEFFab", .want = false},
      {.name = "tag character", .input = "a\U000E0041", .want = false},
      {.name = "DEL", .input = "a\x7F", .want = false},
      {.name = "C1 control", .input = "a\u0090b", .want = false},
      {.name = "NUL", .input = "a\0b"sv, .want = false},
      {.name = "invalid UTF-8", .input = "a\xC3", .want = false},
  };
  // All inputs are within 1 to 20 bytes, so a refusal here comes from the characters and not from
  // the length.
  for (const Case& c : cases) EXPECT_EQ(text_is_clean(c.input, 1, 20), c.want) << c.name;
  EXPECT_FALSE(text_is_clean("abcde", 1, 4));
  EXPECT_TRUE(text_is_clean("", 0, 4));
  EXPECT_FALSE(text_is_clean("", 1, 4));
}

}  // namespace
}  // namespace mivo
