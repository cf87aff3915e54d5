/*
 * Checks the JSON writer against exact expected text and then against the reader. A fully filled
 * Sample serves both the golden comparison and the read-back test, while a nearly empty one shows
 * how absent members come out. Further tests drive JsonWriter directly, write raw JSON values, and
 * take enumerations through writing and three ways of reading. Expected texts are compact, so a
 * change in member order, escaping or number format shows up as a failed comparison.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mivo/core/wire/enumerations.h"
#include "mivo/core/wire/reader.h"
#include "mivo/core/wire/test_documents.h"
#include "mivo/core/wire/writer.h"

namespace mivo::wire_test {
namespace {

// Sets every field of Sample, with values picked for the edges of the format: GoldenBytes depends
// on each of them, and WrittenDocumentsReadBack needs them all to survive the trip.
Sample full_sample() {
  Sample s;
  s.schema_version = 1;
  // A hex escape in a C++ literal takes in all the hex digits that follow it, so the spaces after
  // \x0B and \xA9 also mark where those escapes end.
  s.text = "tab\there \x0B slash/ caf\xC3\xA9 \"q\" \\";
  s.flag = true;
  s.note = "n";
  s.inner = Inner{"in", 7};
  s.tags = {"a", "b"};
  // Keys are given out of order and in mixed case. In byte order "B" (0x42) precedes "a" (0x61)
  // and "b" (0x62), which is the order the golden text expects.
  s.params = {{"b", "2"}, {"a", "1"}, {"B", "0"}};
  s.reason = RootResetReason::privacy_deletion;
  s.kind = TouchKind::referral;
  s.items = {Inner{"x", std::nullopt}};
  s.delta = -5;
  // This value fits neither a signed 64-bit integer nor, exactly, a double, so a detour through
  // either type would change the digits.
  s.big = std::numeric_limits<std::uint64_t>::max();
  s.small = std::numeric_limits<std::int32_t>::min();
  s.raw = JsonValue::parse(R"({"z":1,"a":[0.1,-2,null]})");
  s.response_schema_version = 2;
  s.digest = "ab";
  return s;
}

TEST(WireWriter, GoldenBytes) {
  EXPECT_EQ(wire::write_document(full_sample()),
            R"({"schema_version":1,"text":"tab\there \u000b slash/ caf)"
            "\xC3\xA9"
            R"( \"q\" \\","flag":true,"note":"n","inner":{"name":"in","count":7},"tags":["a","b"],)"
            R"("params":{"B":"0","a":"1","b":"2"},"reason":"privacy_deletion","kind":"referral",)"
            R"("items":[{"name":"x","count":null}],"delta":-5,"big":18446744073709551615,)"
            R"("small":-2147483648,"raw":{"a":[0.1,-2,null],"z":1},"response_schema_version":2,"digest":"ab"})");
}

// The three members declared left_out are missing from the text, whereas note and kind appear as
// null. Empty lists and maps are still written, and a default JsonValue comes out as null.
TEST(WireWriter, AbsentMembersLeftOutOrNull) {
  Sample s;
  s.schema_version = 1;
  EXPECT_EQ(wire::write_document(s),
            R"({"schema_version":1,"text":"","flag":false,"note":null,"tags":[],"params":{},)"
            R"("reason":"first_install","kind":null,"items":[],"delta":0,"big":0,"small":0,"raw":null})");
}

TEST(WireWriter, WrittenDocumentsReadBack) {
  const Sample s = full_sample();
  const std::string text = wire::write_document(s);
  const auto back = wire::read_record<Sample>(std::string_view(text));
  // Has to stop the test on failure, since the next line dereferences the result.
  ASSERT_TRUE(back.ok()) << back.failure().description;
  EXPECT_EQ(*back, s);
}

TEST(WireWriter, MemberWritersAndNesting) {
  std::string out;
  wire::JsonWriter w(out);
  w.begin_object();
  // An empty optional picks the overload that writes null after the key. The staging value below
  // goes through the same overload and is written as its spelling.
  wire::write_member(w, "a", std::optional<std::string>());
  wire::write_member(w, "b", std::vector<std::vector<std::string>>{{}, {"x"}});
  wire::write_member(w, "c", std::optional<SdkEnvironment>(SdkEnvironment::staging));
  w.key("d");
  w.begin_array();
  // An empty object followed by a number checks that the comma still appears after a nested value
  // that wrote nothing inside itself.
  w.begin_object();
  w.end_object();
  w.integer(-1);
  w.end_array();
  w.end_object();
  EXPECT_EQ(out, R"({"a":null,"b":[[],["x"]],"c":"staging","d":[{},-1]})");
}

TEST(WireWriter, JsonValues) {
  struct Case {
    std::string_view name;
    JsonValue input;
    std::string_view want;
  };
  // Whole floats lose their fraction, so 100.0 becomes 100, and negative zero keeps its sign. NaN
  // and infinity have no JSON form and become null. The integers are the largest unsigned and the
  // smallest signed 64-bit values.
  const Case cases[] = {
      {.name = "sorted names", .input = JsonValue::parse(R"({"b":1,"a":2,"B":3,"\u00e9":4})"),
       .want = "{\"B\":3,\"a\":2,\"b\":1,\"\xC3\xA9\":4}"},
      {.name = "shortest floats", .input = JsonValue::parse("[0.1,1.5e300,-0.0,100.0,5e-324]"),
       .want = "[0.1,1.5e+300,-0,100,5e-324]"},
      {.name = "integers", .input = JsonValue::parse("[18446744073709551615,-9223372036854775808]"),
       .want = "[18446744073709551615,-9223372036854775808]"},
      {.name = "non-finite", .input = JsonValue::array({std::nan(""), std::numeric_limits<double>::infinity()}),
       .want = "[null,null]"},
      {.name = "escapes", .input = JsonValue("a\x01/"), .want = R"("a\u0001/")"},
  };
  for (const Case& c : cases) EXPECT_EQ(wire::json_value_text(c.input), c.want) << c.name;
  // Floats read back to the same number.
  for (const double d : {0.1, 1.0 / 3.0, 2.5e-308, 1.7976931348623157e308, -123456.789}) {
    // Compares for exact equality: the written digits must identify the same double, including the
    // largest finite one and one close to the smallest normal value.
    EXPECT_EQ(JsonValue::parse(wire::json_value_text(JsonValue(d))).get<double>(), d);
  }
}

// Walks the spelling table by index, which requires enumerators numbered from zero in the table's
// order. Reading is tried from JSON text, from a parsed value, and from an object whose one member
// has the spelling as its name and null as its value, such as {"referral":null}. A failed ASSERT
// leaves only this helper, so the caller goes on to the next enumeration.
template <class E>
void expect_round_trip() {
  constexpr auto& spellings = wire::EnumSpec<E>::spellings;
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    const E value = static_cast<E>(i);
    std::string out;
    wire::JsonWriter w(out);
    wire::WireKind<E>::write(w, value);
    EXPECT_EQ(out, "\"" + std::string(spellings[i]) + "\"");
    const auto from_text = wire::read_enumeration<E>(std::string_view(out));
    ASSERT_TRUE(from_text.ok()) << out;
    EXPECT_EQ(*from_text, value);
    EXPECT_EQ(*wire::read_enumeration<E>(JsonValue::parse(out)), value);
    EXPECT_EQ(*wire::read_enumeration<E>(std::string_view("{" + out + ":null}")), value);
  }
}

// An enumeration is covered only if it has a line here.
TEST(WireEnumerations, EveryValueRoundTrips) {
  expect_round_trip<TouchKind>();
  expect_round_trip<RootResetReason>();
  expect_round_trip<SdkPlatform>();
  expect_round_trip<SdkEnvironment>();
  expect_round_trip<LookupProviderKind>();
  expect_round_trip<RouteGate>();
  expect_round_trip<LookupStatus>();
  expect_round_trip<SubjectPurpose>();
  expect_round_trip<DecisionState>();
  expect_round_trip<SubjectPhase>();
  expect_round_trip<CandidateKind>();
  expect_round_trip<LocalTestTpm>();
  expect_round_trip<HostKind>();
  expect_round_trip<SessionProtocol>();
  expect_round_trip<ProductType>();
  expect_round_trip<TpmVersion>();
  expect_round_trip<RegionScope>();
  expect_round_trip<QualificationState>();
  expect_round_trip<ActivityBucket>();
  expect_round_trip<LifecycleState>();
  expect_round_trip<EvidenceConfidence>();
}

// The round trip takes its expected text from the same table the writer uses, so a mistyped
// spelling could pass there. These literals pin some spellings independently, among them "1.2",
// which could not be an enumerator's name.
TEST(WireEnumerations, Spellings) {
  EXPECT_EQ(wire::spelling(TpmVersion::v1_2), "1.2");
  EXPECT_EQ(wire::spelling(LookupProviderKind::ip_api_free_v1), "ip_api_free_v1");
  EXPECT_EQ(wire::spelling(LookupProviderKind::second_provider), MIVO_SECOND_LOOKUP_PROVIDER_ID);
  EXPECT_EQ(wire::spelling(RootResetReason::server_origin_changed), "server_origin_changed");
  EXPECT_EQ(wire::spelling(ActivityBucket::suspected_removed_window), "suspected_removed_window");
}

}  // namespace
}  // namespace mivo::wire_test
