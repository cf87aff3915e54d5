/*
 * Pins the naming, counting, cutting and type rules, mostly as tables whose rows hold an input and
 * the exact result. Messages are compared word for word, so a change of wording in the rules has
 * to be made here too. Limits are tested on both sides, such as 40 and 41 characters or 25 and 26
 * parameters. Event and property tests go through the public calls, while names, values and
 * character counts are also tested on their own.
 */
#include "measurement-sdk/sdk/internal/guard/guard.h"

#include <gtest/gtest.h>

#include <limits>

namespace norvale::msdk::guard {
namespace {

// Repeats a whole unit, which may be several bytes, so `n` counts characters when the unit is one
// UTF-8 character.
std::string Repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// The rows cover the three checks in turn: pattern, length, prefix. "Firebase_x" shows that the
// prefix test respects case, and 40 letters pass where 41 fail.
TEST(GuardTest, CheckNameTable) {
  struct Case {
    std::string name;
    std::size_t max;
    std::string want;
  } cases[] = {
      {.name = "", .max = 40, .want = R"(name "" must start with a letter and hold only letters, digits and _)"},
      {.name = "_x", .max = 40, .want = R"(name "_x" must start with a letter and hold only letters, digits and _)"},
      {.name = "1a", .max = 40, .want = R"(name "1a" must start with a letter and hold only letters, digits and _)"},
      {.name = "a-b", .max = 40, .want = R"(name "a-b" must start with a letter and hold only letters, digits and _)"},
      {.name = Repeat("a", 40), .max = 40, .want = ""},
      {.name = Repeat("a", 41), .max = 40, .want = "name \"" + Repeat("a", 41) + "\" is longer than 40 characters"},
      {.name = "Firebase_x", .max = 40, .want = ""},
      {.name = "firebase_x", .max = 40, .want = R"(name "firebase_x" starts with the reserved prefix firebase_)"},
      {.name = "google_x", .max = 40, .want = R"(name "google_x" starts with the reserved prefix google_)"},
      {.name = "ga_x", .max = 40, .want = R"(name "ga_x" starts with the reserved prefix ga_)"},
      {.name = "a_9", .max = 40, .want = ""},
  };
  for (const auto& c : cases) EXPECT_EQ(checkName(c.name, c.max), c.want) << c.name;
}

// Shows that a refused event yields one problem and no params, and that an accepted one keeps all
// its parameters.
TEST(GuardTest, EventRefusals) {
  struct Case {
    std::string name;
    std::size_t params;
    bool accepted;
    std::string msg;  // of the first problem; empty for none
  } cases[] = {
      {.name = "", .params = 0, .accepted = false,
       .msg = R"(event name "" must start with a letter and hold only letters, digits and _)"},
      {.name = Repeat("e", 41), .params = 0, .accepted = false,
       .msg = "event name \"" + Repeat("e", 41) + "\" is longer than 40 characters"},
      {.name = "screen_view", .params = 0, .accepted = false, .msg = R"(event name "screen_view" is reserved)"},
      {.name = "session_start", .params = 0, .accepted = false, .msg = R"(event name "session_start" is reserved)"},
      {.name = "Session_start", .params = 0, .accepted = true, .msg = ""},
      {.name = "ev", .params = 25, .accepted = true, .msg = ""},
      {.name = "ev", .params = 26, .accepted = false, .msg = "event ev has 26 parameters, more than 25"},
  };
  for (const auto& c : cases) {
    Params params;
    // The index makes each key distinct, so the map really holds c.params entries.
    for (std::size_t i = 0; i < c.params; ++i) params["p" + std::to_string(i)] = std::int64_t(1);
    // Adding "1bad" makes 27 and erasing "p0" brings it back to 26. The single expected problem
    // then proves that the count is judged before the parameter names; otherwise "1bad" would be
    // reported as dropped.
    if (c.params == 26) params["1bad"] = std::int64_t(1), params.erase("p0");  // still 26, one invalid name
    EventResult r = Event(c.name, params);
    EXPECT_EQ(r.accepted, c.accepted) << c.name;
    if (c.msg.empty()) {
      EXPECT_TRUE(r.problems.empty()) << c.name;
      EXPECT_EQ(r.params.size(), c.params);
    } else {
      // ASSERT ends the test on a wrong count, so that problems[0] below is not read from an empty
      // vector.
      ASSERT_EQ(r.problems.size(), 1u) << c.name;
      EXPECT_EQ(r.problems[0], (Problem{Kind::kRefused, c.msg}));
      EXPECT_TRUE(r.params.empty());
    }
  }
}

TEST(GuardTest, ParametersInByteOrderWithTheirProblems) {
  // The entries are given out of order on purpose. By byte value "1" is 0x31, "B" 0x42 and "b"
  // 0x62, so the problem for "1a" comes before the one for "B", and "b" is the only parameter
  // left.
  EventResult r = Event("ev", Params{{"b", "x"}, {"1a", std::int64_t(1)}, {"B", true}});
  ASSERT_TRUE(r.accepted);
  ASSERT_EQ(r.problems.size(), 2u);
  EXPECT_EQ(r.problems[0], (Problem{Kind::kDroppedParam,
                                    R"(event ev: parameter name "1a" must start with a letter and hold only letters, digits and _)"}));
  EXPECT_EQ(r.problems[1],
            (Problem{Kind::kDroppedParam, "event ev: parameter B has type bool; only strings, integers and floats are sent"}));
  ASSERT_EQ(r.params.size(), 1u);
  // The expected text is spelled as std::string because Param holds a variant, whose text
  // alternative is std::string.
  EXPECT_EQ(r.params[0], (Param{"b", std::string("x")}));
}

// Covers every kind a Value can hold. Integers of all widths are expected as int64 and float as
// double; the unsigned 64-bit rows sit on both sides of the limit, with 2^63 - 1 kept and 2^63
// dropped.
TEST(GuardTest, ValueKinds) {
  // At 200 bytes this text would be cut if the limit counted bytes; it has to pass whole, and one
  // more letter has to be cut off whole.
  const std::string greek100 = Repeat("\xce\xb1", 100);  // 100 two-byte characters
  struct Case {
    const char* label;
    Value v;
    // An empty `want` means that the parameter is dropped. The rows for cut text fill both `want`
    // and `problem`.
    std::optional<Param> want;
    std::optional<Problem> problem;
  } cases[] = {
      {"int8", std::int8_t(-8), Param{"p", std::int64_t(-8)}, {}},
      {"int16", std::int16_t(-16), Param{"p", std::int64_t(-16)}, {}},
      {"int32", std::int32_t(-32), Param{"p", std::int64_t(-32)}, {}},
      {"int64", std::numeric_limits<std::int64_t>::min(), Param{"p", std::numeric_limits<std::int64_t>::min()}, {}},
      {"uint8", std::uint8_t(255), Param{"p", std::int64_t(255)}, {}},
      {"uint16", std::uint16_t(65535), Param{"p", std::int64_t(65535)}, {}},
      {"uint32", std::uint32_t(4294967295u), Param{"p", std::int64_t(4294967295)}, {}},
      {"uint64 max int64", std::uint64_t(std::numeric_limits<std::int64_t>::max()),
       Param{"p", std::numeric_limits<std::int64_t>::max()}, {}},
      {"uint64 2^63", std::uint64_t(1) << 63, {}, Problem{Kind::kDroppedParam, "parameter p is out of the int64 range"}},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max(), {},
       Problem{Kind::kDroppedParam, "parameter p is out of the int64 range"}},
      {"float", 1.5f, Param{"p", 1.5}, {}},
      {"double", 2.25, Param{"p", 2.25}, {}},
      {"text 100", Repeat("a", 100), Param{"p", Repeat("a", 100)}, {}},
      {"text 101", Repeat("a", 101), Param{"p", Repeat("a", 100)},
       Problem{Kind::kTruncated, "parameter p was cut to 100 characters"}},
      {"greek 100", greek100, Param{"p", greek100}, {}},
      {"greek 101", greek100 + "\xce\xb2", Param{"p", greek100},
       Problem{Kind::kTruncated, "parameter p was cut to 100 characters"}},
      // 98 letters and an encoded surrogate: three invalid bytes, three characters.
      {"surrogate", Repeat("a", 98) + "\xed\xa0\x80", Param{"p", Repeat("a", 98) + "\xed\xa0"},
       Problem{Kind::kTruncated, "parameter p was cut to 100 characters"}},
      {"invalid bytes", Repeat("\xff", 100), Param{"p", Repeat("\xff", 100)}, {}},
      {"bool", true, {}, Problem{Kind::kDroppedParam, "parameter p has type bool; only strings, integers and floats are sent"}},
      {"none", None{}, {}, Problem{Kind::kDroppedParam, "parameter p has type null; only strings, integers and floats are sent"}},
      {"list", List{}, {}, Problem{Kind::kDroppedParam, "parameter p has type list; only strings, integers and floats are sent"}},
      {"map", Map{}, {}, Problem{Kind::kDroppedParam, "parameter p has type map; only strings, integers and floats are sent"}},
  };
  for (const auto& c : cases) {
    // Called directly, so the expected messages lack the "event ev: " that Event puts before them.
    auto [param, problem] = value("p", c.v);
    EXPECT_EQ(param, c.want) << c.label;
    EXPECT_EQ(problem, c.problem) << c.label;
  }
}

TEST(GuardTest, CharactersCountCodePointsAndStrayBytes) {
  EXPECT_EQ(characters(""), 0u);
  // Sequences of one, two, three and four bytes: ten bytes in all, four characters.
  EXPECT_EQ(characters("a\xce\xb1\xe2\x82\xac\xf0\x9f\x98\x80"), 4u);
  // UTF-8 does not allow encoded surrogates, so each of the three bytes is counted by itself.
  EXPECT_EQ(characters("\xed\xa0\x80"), 3u);  // an encoded surrogate
  EXPECT_EQ(characters("\xe2\x82"), 2u);      // a cut sequence
  // One character here is two bytes; the cut has to fall between the letters and not after the
  // first byte.
  EXPECT_EQ(cut("\xce\xb1\xce\xb2", 1), "\xce\xb1");
}

// Refused rows expect an empty stored value, so the caller's text is not passed on. The limit for
// names is 24 here, not the 40 of events, which the row with 25 letters shows.
TEST(GuardTest, UserPropertyTable) {
  struct Case {
    std::string name, value;
    bool accepted;
    std::string stored;
    std::vector<Problem> problems;
  } cases[] = {
      {.name = "user_id", .value = "x", .accepted = false, .stored = "",
       .problems = {{Kind::kRefused, R"(user property name "user_id" is reserved)"}}},
      {.name = "first_open_time", .value = "x", .accepted = false, .stored = "",
       .problems = {{Kind::kRefused, R"(user property name "first_open_time" is reserved)"}}},
      {.name = Repeat("p", 25), .value = "x", .accepted = false, .stored = "",
       .problems = {{Kind::kRefused, "user property name \"" + Repeat("p", 25) + "\" is longer than 24 characters"}}},
      {.name = "ga_x", .value = "x", .accepted = false, .stored = "",
       .problems = {{Kind::kRefused, R"(user property name "ga_x" starts with the reserved prefix ga_)"}}},
      {.name = "plan", .value = Repeat("v", 36), .accepted = true, .stored = Repeat("v", 36), .problems = {}},
      {.name = "plan", .value = Repeat("v", 37), .accepted = true, .stored = Repeat("v", 36),
       .problems = {{Kind::kTruncated, "user property plan was cut to 36 characters"}}},
  };
  for (const auto& c : cases) {
    PropertyResult r = UserProperty(c.name, c.value);
    EXPECT_EQ(r.accepted, c.accepted) << c.name;
    EXPECT_EQ(r.value, c.stored) << c.name;
    // The whole list is compared, so an additional problem fails the row as well as a missing one.
    EXPECT_EQ(r.problems, c.problems) << c.name;
  }
}

}  // namespace
}  // namespace norvale::msdk::guard
