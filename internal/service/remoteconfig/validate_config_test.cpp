// The configuration documents the maker may send: every rule and its text in
// checking order, through DecodeConfig as a fetched body goes; then how the
// decoded map is held (last of a repeated key, numbers, member order) and the
// pipe-size bound at its edge.
#include "internal/service/remoteconfig/fetch_config.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/json_value.h"
#include "internal/service/remoteconfig/config_doc.h"
#include "internal/service/remoteconfig/validate_config.h"

namespace norvale::remoteconfig {
namespace {

using testdoc::ValidConfig;

// Repeats whole byte sequences, which the fill constructor of std::string cannot do for a
// character of several bytes.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ValidateConfigTest, Documents) {
  using Edit = std::function<void(json::Value&)>;
  // A row sets either `edit` or `raw`. An `edit` left out is an empty std::function, and the loop
  // then takes `raw` as the document.
  struct Case {
    const char* name;
    Edit edit;             // applied to ValidConfig()
    std::string raw;       // used instead when set
    std::string want_err;  // empty: valid
  };
  // Rows that break two rules at once pin the order of checks. "sto before spc" spoils both
  // objects and expects the message for "sto". "bad t2 and bad s1" expects slot 1, because a slot
  // is checked in full before the next one, although tokens come first within a slot. Likewise
  // "sv" is reported ahead of "durl". The limits come in pairs, such as tokens of 39 and 40 units,
  // or ports of 2^53 - 1 and 2^53, so that a bound moved by one shows up.
  const Case cases[] = {
      {.name = "complete", .edit = [](json::Value&) {}},
      {.name = "only a false", .raw = R"({"a":false})"},
      {.name = "a false, nothing else checked", .raw = R"({"a":false,"sd":"x","sto":[],"sv":1})"},
      {.name = "a missing", .edit = [](json::Value& c) { c.erase("a"); },
       .want_err = "configuration has no boolean allow value"},
      {.name = "a as text", .edit = [](json::Value& c) { c["a"] = "true"; },
       .want_err = "configuration has no boolean allow value"},
      {.name = "a null", .edit = [](json::Value& c) { c["a"] = nullptr; },
       .want_err = "configuration has no boolean allow value"},
      {.name = "the literal null", .raw = "null", .want_err = "configuration has no boolean allow value"},
      {.name = "sd missing", .edit = [](json::Value& c) { c.erase("sd"); },
       .want_err = "configuration has no boolean disclaimer setting"},
      {.name = "no disclaimer, empty URL", .edit = [](json::Value& c) { c["sd"] = false; c["du"] = ""; }},
      {.name = "no disclaimer, URL not checked", .edit = [](json::Value& c) { c["sd"] = false; c["du"] = "not a url"; }},
      {.name = "disclaimer over http", .edit = [](json::Value& c) { c["du"] = "http://legal.example/d"; },
       .want_err = "configuration has no usable disclaimer URL"},
      {.name = "disclaimer with an empty URL", .edit = [](json::Value& c) { c["du"] = ""; },
       .want_err = "configuration has no usable disclaimer URL"},
      {.name = "du missing", .edit = [](json::Value& c) { c["sd"] = false; c.erase("du"); },
       .want_err = "configuration has no usable disclaimer URL"},
      {.name = "du a number", .edit = [](json::Value& c) { c["sd"] = false; c["du"] = 1; },
       .want_err = "configuration has no usable disclaimer URL"},
      {.name = "sto missing", .edit = [](json::Value& c) { c.erase("sto"); },
       .want_err = "configuration has invalid sto object"},
      {.name = "spc an array", .edit = [](json::Value& c) { c["spc"] = json::Value::array(); },
       .want_err = "configuration has invalid spc object"},
      {.name = "sti null", .edit = [](json::Value& c) { c["sti"] = nullptr; },
       .want_err = "configuration has invalid sti object"},
      {.name = "sto before spc", .edit = [](json::Value& c) { c["spc"] = 1; c["sto"] = 1; },
       .want_err = "configuration has invalid sto object"},
      {.name = "token of 39 units", .edit = [](json::Value& c) { c["sto"]["t1"] = std::string(39, 'k'); },
       .want_err = "configuration has invalid token slot 1"},
      {.name = "token of 40 units", .edit = [](json::Value& c) { c["sto"]["t1"] = std::string(40, 'k'); }},
      {.name = "token of 39 two-byte characters", .edit = [](json::Value& c) { c["sto"]["t3"] = Repeat("\xc3\xa9", 39); },
       .want_err = "configuration has invalid token slot 3"},
      {.name = "token of 20 characters beyond the BMP",
       .edit = [](json::Value& c) { c["sto"]["t1"] = Repeat("\xf0\x9f\x98\x80", 20); }},
      {.name = "token of 19 characters beyond the BMP and one more",
       .edit = [](json::Value& c) { c["sto"]["t1"] = Repeat("\xf0\x9f\x98\x80", 19) + "k"; },
       .want_err = "configuration has invalid token slot 1"},
      {.name = "token missing", .edit = [](json::Value& c) { c["sto"].erase("t5"); },
       .want_err = "configuration has invalid token slot 5"},
      {.name = "token a number", .edit = [](json::Value& c) { c["sto"]["t20"] = 5; },
       .want_err = "configuration has invalid token slot 20"},
      {.name = "proxy slot not an object", .edit = [](json::Value& c) { c["spc"]["s3"] = "proxy"; },
       .want_err = "configuration has invalid proxy slot 3"},
      {.name = "port with a fraction", .edit = [](json::Value& c) { c["spc"]["s1"]["p"] = 443.5; },
       .want_err = "configuration has invalid proxy fields in slot 1"},
      {.name = "negative port", .edit = [](json::Value& c) { c["spc"]["s1"]["p"] = -1; }},
      {.name = "port of 2^53 - 1", .edit = [](json::Value& c) { c["spc"]["s1"]["p"] = 9007199254740991; }},
      {.name = "port of 2^53", .edit = [](json::Value& c) { c["spc"]["s1"]["p"] = 9007199254740992; },
       .want_err = "configuration has invalid proxy fields in slot 1"},
      {.name = "port of 2^53 + 1", .edit = [](json::Value& c) { c["spc"]["s1"]["p"] = 9007199254740993; },
       .want_err = "configuration has invalid proxy fields in slot 1"},
      {.name = "port of -(2^53)", .edit = [](json::Value& c) { c["spc"]["s1"]["p"] = -9007199254740992; },
       .want_err = "configuration has invalid proxy fields in slot 1"},
      {.name = "whole port written as a float", .edit = [](json::Value& c) { c["spc"]["s1"]["p"] = 8080.0; }},
      {.name = "port as text", .edit = [](json::Value& c) { c["spc"]["s1"]["p"] = "80"; },
       .want_err = "configuration has invalid proxy fields in slot 1"},
      {.name = "host missing", .edit = [](json::Value& c) { c["spc"]["s2"].erase("h"); },
       .want_err = "configuration has invalid proxy fields in slot 2"},
      {.name = "version null", .edit = [](json::Value& c) { c["spc"]["s1"]["mv"] = nullptr; }},
      {.name = "version as text", .edit = [](json::Value& c) { c["spc"]["s1"]["mv"] = "2"; },
       .want_err = "configuration has invalid proxy version in slot 1"},
      {.name = "version with a fraction", .edit = [](json::Value& c) { c["spc"]["s2"]["mv"] = 1.5; },
       .want_err = "configuration has invalid proxy version in slot 2"},
      {.name = "ticker with a fraction", .edit = [](json::Value& c) { c["sti"]["st7f"] = 0.5; },
       .want_err = "configuration has invalid ticker slot 7"},
      {.name = "ticker missing", .edit = [](json::Value& c) { c["sti"].erase("st1f"); },
       .want_err = "configuration has invalid ticker slot 1"},
      {.name = "slots 1 and 2 bad", .edit = [](json::Value& c) { c["sti"]["st1f"] = "x"; c["sto"]["t2"] = "short"; },
       .want_err = "configuration has invalid ticker slot 1"},
      {.name = "bad t2 and bad s1", .edit = [](json::Value& c) { c["sto"]["t2"] = "short"; c["spc"]["s1"] = 1; },
       .want_err = "configuration has invalid proxy slot 1"},
      {.name = "sv a number", .edit = [](json::Value& c) { c["sv"] = 3; }, .want_err = "configuration has invalid sv"},
      {.name = "sv null", .edit = [](json::Value& c) { c["sv"] = nullptr; }},
      {.name = "durl an object", .edit = [](json::Value& c) { c["durl"] = json::Value::object(); },
       .want_err = "configuration has invalid durl"},
      {.name = "sv checked before durl", .edit = [](json::Value& c) { c["durl"] = 1; c["sv"] = false; },
       .want_err = "configuration has invalid sv"},
      {.name = "unknown keys are kept", .edit = [](json::Value& c) { c["zz"] = {{"any", {1, 2}}}; }},
  };
  for (const Case& c : cases) {
    // Names the row in every failure below, since the checks themselves print only the error text.
    SCOPED_TRACE(c.name);
    std::string doc = c.raw;
    if (c.edit) {
      // Each row edits its own fresh document, so one row's damage cannot reach the next.
      json::Value v = ValidConfig();
      c.edit(v);
      // The edited value is turned into text and decoded again, so number rules are tested on what
      // the decoder makes of them, not on the types the edit assigned. The port 9007199254740993,
      // for example, is read as a double, rounds to 9007199254740992 and is still refused.
      doc = v.dump();
    }
    auto got = DecodeConfig(doc);
    if (c.want_err.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().text();
    } else {
      // Reading the error needs a failed result, so a document that is wrongly accepted must stop
      // the test here.
      ASSERT_FALSE(got.ok());
      // The whole text is compared, so `DecodeConfig` has to hand on the rule's message with
      // nothing put around it.
      EXPECT_EQ(got.error().text(), c.want_err);
    }
  }
}

// Bodies that fail before any configuration rule is reached. The literal null is not among them:
// it decodes to a map without members, and the table above expects the missing "a" to be reported
// for it.
TEST(ValidateConfigTest, NotAnObject) {
  // Three well-formed values that are not objects, then an empty body, a cut-off object, a second
  // document after the first and a trailing comma. The last two hold a valid "a", so only strict
  // parsing can refuse them.
  const char* docs[] = {"[]", "\"a\"", "1", "", "{", "{\"a\":false} {}", "{\"a\":false,}"};
  for (const char* doc : docs) {
    auto got = DecodeConfig(doc);
    ASSERT_FALSE(got.ok()) << doc;
    // Either error will do, so the test does not fix which of the two a given body gets.
    EXPECT_TRUE(Is(got.error(), json::ErrSyntax) || Is(got.error(), json::ErrWrongType)) << got.error().text();
  }
  // Nesting is bounded.
  std::string deep = R"({"a":false,"x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  // The hundred arrays are properly closed and "a" is false, so syntax and rules have no objection
  // and depth is the only reason left for refusing the body.
  auto got = DecodeConfig(deep);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), json::ErrTooDeep));
}

// The repeated "a" also decides whether the document is valid. If the first value, true, were
// kept, validation would go on and fail on the missing "sd".
TEST(ValidateConfigTest, HowTheMapIsHeld) {
  auto got = DecodeConfig(
      R"({"z":{"y":1,"b":[{"d":2.0,"c":-0.0}],"a":1e2},"a":true,"a":false,"wi":{"kab":true,"ka":"never"},"n":null})");
  ASSERT_TRUE(got.ok()) << got.error().text();
  // The last "a" wins; numbers are floating point, written without ".0";
  // members of every object ascend; a null member is kept.
  EXPECT_EQ(json::Write(*got), R"({"a":false,"n":null,"wi":{"ka":"never","kab":true},"z":{"a":100,"b":[{"c":0,"d":2}],"y":1}})");
  // "y" was sent as 1, without a fraction, and is still held as a double. Whole numbers in a
  // decoded configuration therefore reach `IsSafeInteger` through its floating-point branch.
  EXPECT_TRUE(got->at("z").at("y").is_number_float());
  // The members arrived as y, b, a. Finding "a" first shows that the map itself is sorted, not
  // just its written form.
  EXPECT_EQ(got->at("z").begin().key(), "a");
}

TEST(ValidateConfigTest, PipeSizeBound) {
  // {"a":false,"f":"..."} written is 18 bytes plus the filler.
  const auto doc = [](std::size_t filler) { return R"({"a":false,"f":")" + std::string(filler, 'x') + "\"}"; };
  // Takes the 18 bytes of the frame off the limit, so the filler brings the written document to
  // exactly `kConfigIpcLimit` bytes.
  const std::size_t at_limit = kConfigIpcLimit - std::string(R"({"a":false,"f":""})").size();
  auto fits = DecodeConfig(doc(at_limit));
  ASSERT_TRUE(fits.ok()) << fits.error().text();
  // Confirms that the sum above is right and that the bound is inclusive. Without this check, a
  // change in how the map is written could move the test away from the edge unnoticed.
  EXPECT_EQ(json::Write(*fits).size(), kConfigIpcLimit);

  // One more filler byte is the smallest document that must be refused.
  auto over = DecodeConfig(doc(at_limit + 1));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "configuration exceeds IPC size limit");

  // The bound is on the map as written, not on the body: U+2028 takes three
  // bytes in the body and six ("\u2028") once written.
  auto escaped = DecodeConfig(R"({"a":false,"f":")" + Repeat("\xe2\x80\xa8", 175000) + "\"}");
  // The body is 175,000 x 3 + 18 = 525,018 bytes, but the written form is 175,000 x 6 + 18 =
  // 1,050,018, and that second figure is what breaks the limit.
  ASSERT_FALSE(escaped.ok());
  EXPECT_TRUE(Is(escaped.error(), ErrConfigTooLarge));
}

// Calls the two helpers directly, because JSON text has no way to write infinity or NaN, and a
// decoded number no longer shows which integer type it had.
TEST(ValidateConfigTest, SafeIntegersAndUtf16) {
  EXPECT_TRUE(IsSafeInteger(json::Value(0)));
  EXPECT_TRUE(IsSafeInteger(json::Value(-9007199254740991LL)));
  // 2^63 does not fit a signed 64-bit integer, so this value takes the unsigned branch.
  EXPECT_FALSE(IsSafeInteger(json::Value(std::uint64_t{1} << 63)));
  EXPECT_FALSE(IsSafeInteger(json::Value(std::numeric_limits<double>::infinity())));
  EXPECT_FALSE(IsSafeInteger(json::Value(std::numeric_limits<double>::quiet_NaN())));
  // A boolean must not pass as 0 or 1.
  EXPECT_FALSE(IsSafeInteger(json::Value(true)));
  EXPECT_EQ(Utf16Length(""), 0u);
  // Characters of 1, 2, 3 and 4 bytes: 1 + 1 + 1 + 2 units, against 10 bytes.
  EXPECT_EQ(Utf16Length("a\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80"), 5u);
  EXPECT_EQ(Utf16Length("\xff\xf0\x9f"), 3u);  // each byte of a broken sequence is one unit
}

}  // namespace
}  // namespace norvale::remoteconfig
