/*
 * Runs the strict check and the normalisation over tables of good and bad input. Rows are chosen
 * so that the length after mapping, not the typed length, decides the result. The last test
 * derives its expected outcome from check_referral_code, so the two functions are also held to
 * agree with each other.
 */
#include <gtest/gtest.h>

#include <string>

#include "mivo/core/referral/referral_code.h"

namespace mivo {
namespace {

TEST(ReferralCode, Check) {
  EXPECT_TRUE(check_referral_code("ABCDEFGH"));
  EXPECT_TRUE(check_referral_code("23456789"));
  // The check folds no case, so "abcdefgh" fails here although the normalisation below accepts it.
  for (const std::string_view bad : {"ABCDEFG", "ABCDEFGHJ", "ABCDEFGI", "ABCDEFGO", "ABCDEFG0", "ABCDEFG1",
                                     "abcdefgh", "ABCD-FGH", ""}) {
    EXPECT_FALSE(check_referral_code(bad)) << bad;
  }
}

TEST(ReferralCode, Normalisation) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;  // empty: fails
  };
  // Rows with a special character carry fewer letters to leave room for its mapping: six letters
  // and ß give "ABCDEFSS". Dotless i after six letters gives "ABCDEFI", which is both too short
  // and outside the alphabet.
  const Case cases[] = {
      {.name = "lower case with blanks", .input = "  abcdefgh\t\n", .want = "ABCDEFGH"},
      {.name = "no-break space trimmed", .input = "\u00A0ABCDEFGH\u3000", .want = "ABCDEFGH"},
      {.name = "sharp s", .input = "ABCDEF\u00DF", .want = "ABCDEFSS"},
      {.name = "dotless i", .input = "ABCDEFG\u0131", .want = ""},  // maps to I, outside the alphabet
      {.name = "dotless i in a long code", .input = "ABCDEF\u0131", .want = ""},
      {.name = "long s", .input = "ABCDEFG\u017F", .want = "ABCDEFGS"},
      {.name = "ff", .input = "ABCDEF\uFB00", .want = "ABCDEFFF"},
      {.name = "fi", .input = "ABCDEF\uFB01", .want = ""},  // FI: I is outside the alphabet
      {.name = "fl", .input = "ABCDEF\uFB02", .want = "ABCDEFFL"},
      {.name = "ffi", .input = "ABCDE\uFB03", .want = ""},
      {.name = "ffl", .input = "ABCDE\uFB04", .want = "ABCDEFFL"},
      {.name = "long s t", .input = "ABCDEF\uFB05", .want = "ABCDEFST"},
      {.name = "st", .input = "abcdef\uFB06", .want = "ABCDEFST"},
      {.name = "e acute", .input = "ABCDEFG\u00E9", .want = ""},
      {.name = "j caron", .input = "ABCDEFG\u01F0", .want = ""},
      {.name = "n apostrophe", .input = "ABCDEFG\u0149", .want = ""},
      {.name = "hyphen", .input = "ABCD-FGH", .want = ""},
      {.name = "letter O", .input = "ABCDEFGO", .want = ""},
      {.name = "digit 1", .input = "ABCDEFG1", .want = ""},
      {.name = "seven", .input = "abcdefg", .want = ""},
      {.name = "nine", .input = "abcdefghj", .want = ""},
      {.name = "inner blank", .input = "ABCD EFGH", .want = ""},
      {.name = "empty", .input = "", .want = ""},
  };
  for (const Case& c : cases) {
    const Checked<std::string> got = normalize_referral_code(c.input);
    // An empty want can mark failure because a successful result has eight bytes.
    if (c.want.empty()) {
      EXPECT_EQ(failure_text(got), "referral code must be eight checksum-alphabet characters") << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

// Every table character, checked on its own mapping: "ABCDE" then the character
// padded with valid letters where its upper case is short.
TEST(ReferralCode, TableMappings) {
  struct Case {
    std::string character;
    std::string upper;
  };
  const Case cases[] = {
      {"\u00DF", "SS"}, {"\u0131", "I"},  {"\u017F", "S"},   {"\uFB00", "FF"},  {"\uFB01", "FI"},
      {"\uFB02", "FL"}, {"\uFB03", "FFI"}, {"\uFB04", "FFL"}, {"\uFB05", "ST"}, {"\uFB06", "ST"},
  };
  for (const Case& c : cases) {
    // The padding is lower case, so the a-z branch runs too: "FFI" gets five letters, "I" seven,
    // and the mapped total is eight.
    const std::string typed = std::string(8 - c.upper.size(), 'a') + c.character;
    const std::string want = std::string(8 - c.upper.size(), 'A') + c.upper;
    const Checked<std::string> got = normalize_referral_code(typed);
    // Mappings that contain I (ı, ﬁ, ﬃ) must fail; asking the check about want avoids a separate
    // list of them.
    EXPECT_EQ(got.ok(), check_referral_code(want)) << c.upper;
    if (got) {
      EXPECT_EQ(*got, want);
    }
  }
}

}  // namespace
}  // namespace mivo
