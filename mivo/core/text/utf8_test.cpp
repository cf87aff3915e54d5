/*
 * Checks the strict validator and the character walk in both directions, then two functions built
 * on that walk: ASCII sanitising and UTF-16 ordering. Inputs are mostly spelled as byte escapes,
 * which allows malformed sequences and makes the byte lengths visible.
 */
#include <gtest/gtest.h>

#include <compare>

#include "mivo/core/text/sanitize_ascii.h"
#include "mivo/core/text/utf16_order.h"
#include "mivo/core/text/utf8.h"

namespace mivo {
namespace {

TEST(Utf8, ValidationIsStrict) {
  struct Case {
    std::string_view name;
    std::string_view input;
    bool want;
  };
  using namespace std::string_view_literals;
  // Several refused rows break the narrowed range of the second byte: E0 needs at least A0, F0 at
  // least 90, ED at most 9F and F4 at most 8F. F4 8F BF BF is the highest accepted sequence, and
  // F4 90 the first step beyond it.
  const Case cases[] = {
      {.name = "empty", .input = ""sv, .want = true},
      {.name = "ascii run", .input = "plain ascii text longer than eight"sv, .want = true},
      {.name = "two bytes", .input = "\xC3\xA9"sv, .want = true},
      {.name = "three bytes", .input = "\xE2\x82\xAC"sv, .want = true},
      {.name = "four bytes", .input = "\xF0\x9F\x98\x80"sv, .want = true},
      {.name = "U+10FFFF", .input = "\xF4\x8F\xBF\xBF"sv, .want = true},
      {.name = "NUL", .input = "a\0b"sv, .want = true},
      {.name = "overlong two", .input = "\xC0\xAF"sv, .want = false},
      {.name = "overlong three", .input = "\xE0\x80\xAF"sv, .want = false},
      {.name = "overlong four", .input = "\xF0\x80\x80\xAF"sv, .want = false},
      {.name = "surrogate", .input = "\xED\xA0\x80"sv, .want = false},
      {.name = "above U+10FFFF", .input = "\xF4\x90\x80\x80"sv, .want = false},
      {.name = "F5 lead", .input = "\xF5\x80\x80\x80"sv, .want = false},
      {.name = "truncated", .input = "abc\xE2\x82"sv, .want = false},
      {.name = "lone continuation", .input = "\x80"sv, .want = false},
      {.name = "bad continuation", .input = "\xC3\x28"sv, .want = false},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_valid(c.input), c.want) << c.name;
}

TEST(Utf8, WalksBothWays) {
  // Characters of one, two and four bytes: the forward walk stops at offsets 1, 3 and 7, the
  // backward walk at 3 and then 1.
  const std::string_view text = "a\xC3\xA9\xF0\x9F\x98\x80";
  std::size_t pos = 0;
  EXPECT_EQ(utf8_next(text, pos), U'a');
  EXPECT_EQ(utf8_next(text, pos), U'\u00E9');
  EXPECT_EQ(utf8_next(text, pos), U'\U0001F600');
  EXPECT_EQ(pos, text.size());
  std::size_t end = text.size();
  EXPECT_EQ(utf8_prev(text, end), U'\U0001F600');
  EXPECT_EQ(utf8_prev(text, end), U'\u00E9');
  EXPECT_EQ(end, 1u);
  std::string out;
  // One character for each encoded length from one to four bytes.
  for (const char32_t c : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}) utf8_append(out, c);
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(SanitizeAscii, OneByteEachWithinTheLimit) {
  std::string out;
  // The quote counts towards the limit of 2 as '?', so the final 'b' is cut off.
  text_sanitize_ascii("a\"b", 2, out);
  EXPECT_EQ(out, "a?");
  out.clear();
  text_sanitize_ascii(std::string(70, 'x'), 64, out);
  EXPECT_EQ(out, std::string(64, 'x'));
  out.clear();
  // Two input bytes form one character and therefore give a single '?'.
  text_sanitize_ascii("\xC3\xA9", 10, out);
  EXPECT_EQ(out, "?");
  // Existing content must survive, since the function appends. The input holds seven characters
  // and yields seven bytes, with the four-byte character collapsing into one '?'.
  out = "kept:";
  text_sanitize_ascii("a\\b\x01\x7F\xF0\x9F\x98\x80~", 10, out);
  EXPECT_EQ(out, "kept:a?b???~");
}

TEST(Utf16Order, ComparesCodeUnits) {
  EXPECT_EQ(compare_utf16_order("a", "b"), std::strong_ordering::less);
  // With "a" used up, the longer text orders after its own prefix.
  EXPECT_EQ(compare_utf16_order("ab", "a"), std::strong_ordering::greater);
  EXPECT_EQ(compare_utf16_order("same", "same"), std::strong_ordering::equal);
  EXPECT_EQ(compare_utf16_order("", ""), std::strong_ordering::equal);
  // U+1F600 (D83D DE00) before U+FFFD, though its UTF-8 orders after.
  EXPECT_EQ(compare_utf16_order("\xF0\x9F\x98\x80", "\xEF\xBF\xBD"), std::strong_ordering::less);
  // Plain byte order gives the opposite answer, F0 being above EF, which proves that the pair
  // tells the two orders apart.
  EXPECT_GT(std::string_view("\xF0\x9F\x98\x80"), std::string_view("\xEF\xBF\xBD"));
  // U+E000 after any character above U+FFFF, after a shared prefix too.
  EXPECT_EQ(compare_utf16_order("x\xEE\x80\x80", "x\xF0\x9F\x98\x80"), std::strong_ordering::greater);
  // Characters sharing their lead byte.
  EXPECT_EQ(compare_utf16_order("\xC3\xA9", "\xC3\xA8"), std::strong_ordering::greater);
}

}  // namespace
}  // namespace mivo
