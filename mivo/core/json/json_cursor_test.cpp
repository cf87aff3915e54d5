/*
 * Drives the cursor through a document by hand, as a typed reader does, and checks the number
 * conversions at the edges of their ranges. Each step leaves the cursor where the next one needs
 * it, so the calls must follow the document's order.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "mivo/core/json/json_cursor.h"
#include "mivo/core/json/json_number.h"

namespace mivo {
namespace {

TEST(JsonCursor, WalksADocument) {
  JsonCursor c(R"( {"a\u0062":[1, -0.5e3, true, null], "s":"x\u00e9\ud83d\ude00\n", "skip":{"q":"]}\"["}} )");
  ASSERT_TRUE(c.begin_object());
  std::string name;
  ASSERT_TRUE(c.next_member(name));
  EXPECT_EQ(name, "ab");
  ASSERT_TRUE(c.begin_array());
  std::string_view number;
  ASSERT_TRUE(c.next_element());
  ASSERT_TRUE(c.read_number(number));
  EXPECT_EQ(number, "1");
  ASSERT_TRUE(c.next_element());
  ASSERT_TRUE(c.read_number(number));
  EXPECT_EQ(number, "-0.5e3");
  ASSERT_TRUE(c.next_element());
  bool b = false;
  ASSERT_TRUE(c.read_boolean(b));
  EXPECT_TRUE(b);
  ASSERT_TRUE(c.next_element());
  EXPECT_TRUE(c.read_null());
  // This false also consumes the bracket and returns to the object's level, so next_member can go
  // on.
  EXPECT_FALSE(c.next_element());
  ASSERT_TRUE(c.next_member(name));
  std::string s;
  ASSERT_TRUE(c.read_string(s));
  EXPECT_EQ(s, "x\xC3\xA9\xF0\x9F\x98\x80\n");
  ASSERT_TRUE(c.next_member(name));
  // The string holds brackets and an escaped quote, so counting brackets without regard to strings
  // would end too early.
  EXPECT_EQ(c.skip_value(), R"({"q":"]}\"["})");
  EXPECT_FALSE(c.next_member(name));
  EXPECT_FALSE(c.failed());
  EXPECT_EQ(c.peek(), JsonType::end);
}

TEST(JsonCursor, RefusesUnpairedSurrogates) {
  // In turn: a high half with nothing after it, a low half first, a high half before plain text,
  // and one before an escape that is not a low half.
  for (const std::string_view text : {R"("\ud800")", R"("\udc00\ud800")", R"("\ud800x")", R"("\ud800\u0041")"}) {
    JsonCursor c(text);
    std::string s;
    EXPECT_FALSE(c.read_string(s)) << text;
    EXPECT_TRUE(c.failed());
  }
  JsonCursor skipped(R"(["\ud800", 1])");
  ASSERT_TRUE(skipped.begin_array());
  ASSERT_TRUE(skipped.next_element());
  // skip_value gives the raw text and decodes nothing, so the same escape passes here.
  EXPECT_EQ(skipped.skip_value(), R"("\ud800")");
}

TEST(JsonNumber, Conversions) {
  EXPECT_EQ(*json_number_to_u64("-0"), 0u);
  EXPECT_EQ(*json_number_to_i64("-0"), 0);
  EXPECT_EQ(*json_number_to_u64("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(json_number_to_u64("18446744073709551616"));
  EXPECT_FALSE(json_number_to_u64("-1"));
  EXPECT_FALSE(json_number_to_i64("9223372036854775808"));
  EXPECT_FALSE(json_number_to_i64("1.0"));
  EXPECT_FALSE(json_number_to_i64("1e2"));
  EXPECT_EQ(*json_number_to_double("1e2"), 100.0);
  EXPECT_EQ(*json_number_to_double("-1e-400"), 0.0);
  // -0.0 equals 0.0, so the sign needs its own check.
  EXPECT_TRUE(std::signbit(*json_number_to_double("-1e-400")));
  EXPECT_EQ(*json_number_to_double("0.0000000000000000000000000000000000000000000000000000000000000000000000000000"
                                   "0000000000000000000000000000000000000000000000000000000000000000000000000000"
                                   "0000000000000000000000000000000000000000000000000000000000000000000000000000"
                                   "0000000000000000000000000000000000000000000000000000000000000000000000000000"
                                   "00000000000000000000000000000000000000000000000000000000001"),
            0.0);
  EXPECT_FALSE(json_number_to_double("1e400"));
  // The exponent alone would fit; the ten digits before it push the value to about 1.2e309, beyond
  // a double.
  EXPECT_FALSE(json_number_to_double("-1234567890e300"));
}

}  // namespace
}  // namespace mivo
