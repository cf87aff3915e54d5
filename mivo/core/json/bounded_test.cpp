/*
 * Pins the exact failure texts and the accepted edges of the bounded frame, the event property
 * decoder, the stored document checks and the JSON string writer. The failure text tells which
 * check refused an input, so the tests compare it and not just the refusal.
 */
#include <gtest/gtest.h>

#include <string>

#include "mivo/core/json/bounded.h"
#include "mivo/core/json/event_properties.h"
#include "mivo/core/json/json_string.h"
#include "mivo/core/json/stored_document.h"

namespace mivo {
namespace {

using namespace std::string_view_literals;

// Six bytes against a limit of 5 fail although the value takes only three: surrounding white space
// counts. A form feed is trailing content because JSON does not count it as white space.
TEST(BoundedFrame, FailuresInOrder) {
  EXPECT_EQ(json_check_document("[1]   ", 5).failure().text(), "JSON document exceeds its size limit");
  EXPECT_EQ(json_check_document("\"\xC3\"", 100).failure().text(), "JSON is not UTF-8");
  EXPECT_EQ(json_check_document("", 100).failure().text(), "invalid JSON value");
  EXPECT_EQ(json_check_document("1 2", 100).failure().text(), "trailing JSON content");
  EXPECT_EQ(json_check_document("1\f", 100).failure().text(), "trailing JSON content");
  EXPECT_EQ(*json_check_document(" \r\n[1] \n", 100), "[1]");
  EXPECT_EQ(*json_check_document("[1]", 3), "[1]");
  // The size is judged before anything else.
  const std::string big(32'769, '\xFF');
  // 32,769 bytes is one over the event limit, and 0xFF is not UTF-8, so checking in another order
  // would show the other failure.
  EXPECT_EQ(json_decode_event_properties(big).failure().text(), "JSON document exceeds its size limit");
}

TEST(EventProperties, KeepsOrderAndNumberKinds) {
  const auto got = json_decode_event_properties(
      R"({"z":"text","a":1,"m":-9223372036854775808,"big":18446744073709551615,"f":1.5,"e":1e2,)"
      R"("n":null,"t":true,"neg0":-0,"tiny":1e-400})");
  ASSERT_TRUE(got.ok()) << failure_text(got);
  // Variant equality compares the alternative as well as the value, so an integer 0 in place of
  // the double 0.0 for "tiny" would fail. 18446744073709551615 does not fit a signed 64-bit
  // integer and becomes the nearest double, 2^64.
  const std::vector<EventProperty> want = {
      {"z", std::string("text")},
      {"a", std::int64_t{1}},
      {"m", std::int64_t{INT64_MIN}},
      {"big", 18446744073709551615.0},
      {"f", 1.5},
      {"e", 100.0},
      {"n", nullptr},
      {"t", true},
      {"neg0", std::int64_t{0}},
      {"tiny", 0.0},
  };
  EXPECT_EQ(*got, want);
  EXPECT_TRUE(json_decode_event_properties("{}")->empty());
}

// An unpaired surrogate and 1e400 are valid syntax and are refused only when the value is read,
// hence the schema failure. A repeated name is stopped earlier, by the frame, with its own text.
TEST(EventProperties, Refusals) {
  for (const std::string_view bad : {R"({"a":[1]})", R"({"a":{}})", "null", "[]", "\"x\"", R"({"a":"\ud800"})",
                                     R"({"a":1e400})"}) {
    const auto got = json_decode_event_properties(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.failure().text(), "JSON does not match its schema") << bad;
  }
  EXPECT_EQ(json_decode_event_properties(R"({"a":1,"a":2})").failure().text(), "duplicate JSON object member");
}

// The version is an integer from 1 to 2^31 - 1: 2147483647 passes and 2147483648 does not, nor
// does 1.0 or 1e0.
TEST(StoredDocument, SchemaVersion) {
  EXPECT_EQ(*stored_document_schema_version(R"({"schema_version":2,"x":[1]})", 100), 2u);
  EXPECT_EQ(*stored_document_schema_version(R"({"schema_version":2147483647})", 100), 2147483647u);
  EXPECT_EQ(stored_document_schema_version("", 100).failure().text(), "stored document size is invalid");
  EXPECT_EQ(stored_document_schema_version(R"({"schema_version":1})", 5).failure().text(),
            "stored document size is invalid");
  EXPECT_EQ(stored_document_schema_version("{\"schema_version\":1,\"a\":\"\\udc00\"}", 100).failure().text(),
            "stored document is not JSON");
  EXPECT_EQ(stored_document_schema_version("{\"a\":\xFF}", 100).failure().text(), "JSON is not UTF-8");
  EXPECT_EQ(stored_document_schema_version("{\"a\":1} x", 100).failure().text(), "trailing JSON content");
  for (const std::string_view bad :
       {R"({"schema_version":1.0})", R"({"schema_version":1e0})", R"({"schema_version":-1})",
        R"({"schema_version":0})", R"({"schema_version":"1"})", R"({"schema_version":2147483648})",
        R"({"schema_version":-0})", R"({"schema_version":null})", R"({"other":1})", "[1]", "1"}) {
    const auto got = stored_document_schema_version(bad, 100);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.failure().text(), "stored document schema version is invalid") << bad;
  }
}

// Both edges of the length are pinned: 64 characters pass, 65 and none fail.
TEST(StoredDocument, NameRule) {
  EXPECT_TRUE(document_name_valid("referral_state"));
  EXPECT_TRUE(document_name_valid("a1_"));
  EXPECT_TRUE(document_name_valid(std::string(64, 'a')));
  for (const std::string_view bad : {"Referral_state", "_referral", "referral.state", "", "1abc", "a-b"}) {
    EXPECT_FALSE(document_name_valid(bad)) << bad;
  }
  EXPECT_FALSE(document_name_valid(std::string(65, 'a')));
}

TEST(JsonWriteString, EscapeSet) {
  std::string out = "x";
  json_write_string(out, "\t\x01/\"\\\b\f\n\r\x1F\x7F\xC3\xA9\x0B"sv);
  EXPECT_EQ(out, "x\"\\t\\u0001/\\\"\\\\\\b\\f\\n\\r\\u001f\x7F\xC3\xA9\\u000b\"");
  out.clear();
  // The sv suffix keeps the length of 1; as a plain C string this text would be empty.
  json_write_string(out, "\0"sv);
  EXPECT_EQ(out, R"("\u0000")");
}

}  // namespace
}  // namespace mivo
