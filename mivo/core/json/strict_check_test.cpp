/*
 * Pins down the strict check from outside: which failure text a fault gives, where nesting stops
 * and where the cursor ends. Table rows go through a helper that skips outer white space, checks
 * one value from depth 0 and turns the outcome into a single word or failure text, so a row is
 * little more than an input and its expected text. Tests that look at the starting depth or the
 * cursor call the check directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "mivo/core/json/strict_check.h"

namespace mivo {
namespace {

using namespace std::string_view_literals;

// Checks a whole text as the bounded frame does, without the UTF-8 step.
std::string_view check(std::string_view text) {
  JsonReader r{text, 0};
  while (r.cursor < text.size() && is_json_white_space(text[r.cursor])) ++r.cursor;
  const Checked<void> c = json_check_strict(r, 0);
  if (!c) return c.failure().text();
  while (r.cursor < text.size() && is_json_white_space(text[r.cursor])) ++r.cursor;
  // Leftover text is no failure of the check itself, which reads one value, so it gets a word of
  // its own: truex gives trailing.
  return r.cursor == text.size() ? "ok"sv : "trailing"sv;
}

// nested(2, '{', '}', "1") gives {"k":{"k":1}}. Objects need an inner value to be valid JSON,
// while arrays do without: two levels give [[]].
std::string nested(int levels, char open, char close, std::string_view inner = "") {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open == '{' ? std::string("{\"k\":") : std::string(1, open);
  s += inner;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

TEST(StrictCheck, EveryFailureText) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string_view want;
  };
  // One row for each failure constant of the checker, so a new constant needs a row here. The
  // control row holds a real tab byte, as its literal is not raw.
  const Case cases[] = {
      {.name = "101 arrays", .input = nested(101, '[', ']'), .want = "JSON nesting is too deep"},
      {.name = "empty", .input = "", .want = "invalid JSON value"},
      {.name = "literal", .input = "tru", .want = "invalid JSON literal"},
      {.name = "minus alone", .input = "-", .want = "JSON number is invalid"},
      {.name = "leading zero", .input = "00", .want = "JSON number has a leading zero"},
      {.name = "fraction", .input = "1.", .want = "JSON number fraction is incomplete"},
      {.name = "exponent", .input = "1e", .want = "JSON number exponent is incomplete"},
      {.name = "array delimiter", .input = "[1 2]", .want = "JSON array delimiter is missing"},
      {.name = "name missing", .input = "{1:2}", .want = "JSON object member name is missing"},
      {.name = "duplicate", .input = R"({"a":1,"a":2})", .want = "duplicate JSON object member"},
      {.name = "separator", .input = R"({"a" 1})", .want = "JSON member separator is missing"},
      {.name = "member delimiter", .input = R"({"a":1 "b":2})", .want = "JSON member delimiter is missing"},
      {.name = "unterminated", .input = R"("abc)", .want = "JSON string is unterminated"},
      {.name = "control", .input = "\"a\tb\"", .want = "unescaped JSON control character"},
      {.name = "escape incomplete", .input = "\"\\", .want = "JSON escape is incomplete"},
      {.name = "invalid escape", .input = R"("\x")", .want = "invalid JSON escape"},
      {.name = "unicode escape", .input = R"("\u12")", .want = "invalid JSON Unicode escape"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.input), c.want) << c.name;
}

TEST(StrictCheck, NestingLimit) {
  EXPECT_EQ(check(nested(100, '[', ']')), "ok");
  EXPECT_EQ(check(nested(100, '[', ']', "1")), "ok");
  EXPECT_EQ(check(nested(100, '{', '}', "1")), "ok");
  EXPECT_EQ(check(nested(101, '{', '}', "1")), "JSON nesting is too deep");
  // 50 arrays and 50 objects use up the 100 levels together, so the inner [] is the 101st; null in
  // the same place, below, adds no level.
  EXPECT_EQ(check(nested(50, '[', ']', nested(50, '{', '}', "[]"))), "JSON nesting is too deep");
  EXPECT_EQ(check(nested(50, '[', ']', nested(50, '{', '}', "null"))), "ok");
  // Depth is checked before anything else.
  JsonReader r{"1", 0};
  // 1 is a valid number, so only the starting depth can cause this failure; 100 is still allowed
  // for a scalar, as the next check shows.
  EXPECT_EQ(json_check_strict(r, 101).failure().text(), "JSON nesting is too deep");
  JsonReader r2{"1", 0};
  EXPECT_TRUE(json_check_strict(r2, 100).ok());
}

TEST(StrictCheck, Cases) {
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  // Rows cut short, such as {"a":1 without its brace, show that the end of the text fails like a
  // wrong delimiter. Lone surrogate escapes pass, and names that differ only in their escapes
  // clash.
  const Case cases[] = {
      {"[]", "ok"},
      {"{}", "ok"},
      {"[ \t\r\n]", "ok"},
      {"{ \n }", "ok"},
      {"[,1]", "invalid JSON value"},
      {"[1,]", "invalid JSON value"},
      {R"({"a":1,})", "JSON object member name is missing"},
      {"-a", "JSON number is invalid"},
      {"-012", "JSON number has a leading zero"},
      {"1.e5", "JSON number fraction is incomplete"},
      {"1e+", "JSON number exponent is incomplete"},
      {"1E-7", "ok"},
      {"-0.0e+00", "ok"},
      {"-0", "ok"},
      {"0.5", "ok"},
      {"123456789012345678901234567890e999", "ok"},
      {"nul", "invalid JSON literal"},
      {"True", "invalid JSON value"},
      {"true", "ok"},
      {"truex", "trailing"},
      {" \t ", "invalid JSON value"},
      {"[1] [2]", "trailing"},
      {R"("a\tb\/\"\\\b\f\n\r")", "ok"},
      {R"("\u00e9\u00E9")", "ok"},
      {R"("\uD800")", "ok"},
      {R"("\uDC00\uD800")", "ok"},
      {"\"\x7F\xC3\xA9\"", "ok"},
      {R"({"a":1,"A":2})", "ok"},
      {R"({"a":{"a":1},"b":{"a":2}})", "ok"},
      {R"({"a":1,"\u0061":2})", "duplicate JSON object member"},
      {"{\"\xF0\x9F\x98\x80\":1,\"\\ud83d\\ude00\":2}", "duplicate JSON object member"},
      {R"({"\/":1,"/":2})", "duplicate JSON object member"},
      {"{\"a\"", "JSON member separator is missing"},
      {"{\"a\":1", "JSON member delimiter is missing"},
      {"[1", "JSON array delimiter is missing"},
      {"{", "JSON object member name is missing"},
      {"[", "invalid JSON value"},
      {"\"\\u12", "invalid JSON Unicode escape"},
      {"\x01", "invalid JSON value"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.input), c.want) << c.input;
}

TEST(StrictCheck, CursorStopsBehindTheValue) {
  JsonReader r{"[1, 2]  x", 0};
  ASSERT_TRUE(json_check_strict(r, 0).ok());
  // [1, 2] is 6 bytes long; the two spaces and the x behind it stay unread.
  EXPECT_EQ(r.cursor, 6u);
  JsonReader w{" 1", 0};  // no white space skipped in front of the value
  EXPECT_EQ(json_check_strict(w, 0).failure().text(), "invalid JSON value");
}

}  // namespace
}  // namespace mivo
