/*
 * Feeds JSON documents to the wire reader twice, once as text through JsonCursor and once as a
 * parsed JsonValue, and checks that both paths accept or refuse alike except where a difference is
 * expected. read_both does the double read and kind_of reduces a result to its failure kind, with
 * nullopt for success. read_kind puts a single value inside a one-member record, so the table of
 * kinds can run through the same path as whole records. The later tests use Sample, Acknowledged
 * and the enumerations directly, to pin down member order, required members, passed-over names and
 * the wording of descriptions.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mivo/core/json/bounded.h"
#include "mivo/core/wire/reader.h"
#include "mivo/core/wire/test_documents.h"

namespace mivo::wire_test {
namespace {

using wire::ReadFailureKind;
using wire::ReadResult;

// Reads `text` (checked by the bounded frame) from text and, when the general
// reader can hold it, from the parsed value.
template <class T>
struct BothInputs {
  ReadResult<T> from_text;
  // Empty when json_parse_value gives no value, as happens for a lone surrogate. That is different
  // from a present result holding a failure, so tests look at the optional before the result
  // inside it.
  std::optional<ReadResult<T>> from_value;
};

// T must be named by the caller, since nothing in the arguments lets it be deduced. Both reads
// start from the same bytes, so a difference between the two results comes from the input form and
// not from the document.
template <class T>
BothInputs<T> read_both(std::string_view text) {
  const Checked<std::string_view> checked = json_check_document(text, 1 << 20);
  EXPECT_TRUE(checked.ok()) << text;
  BothInputs<T> out{wire::read_wire_text<T>(checked.ok() ? *checked : "null"), std::nullopt};
  if (const std::optional<JsonValue> value = json_parse_value(*checked)) {
    out.from_value = wire::read_wire_value<T>(*value);
  }
  return out;
}

// Turns success into nullopt so that an expected outcome, good or bad, is one value that EXPECT_EQ
// can compare. failure() is called only on a result that is not ok.
template <class T>
std::optional<ReadFailureKind> kind_of(const ReadResult<T>& r) {
  return r.ok() ? std::nullopt : std::optional(r.failure().kind);
}

struct KindOutcome {
  std::optional<ReadFailureKind> text;
  std::optional<ReadFailureKind> value;  // nullopt also when no value could be parsed
  // Needed to tell the two meanings of an empty value field apart: a successful read, or no parsed
  // value to read at all. Check this before taking nullopt as success.
  bool value_parsed;
};

// The value becomes the member "v" of a Holder<T>, so "-1" is read as {"v":-1}. The failure kind
// survives the wrapping because in_member changes only the description. Each instantiation has the
// same signature whatever T is, which lets a table row store one as a plain function pointer.
template <class T>
KindOutcome read_kind(std::string_view json_value) {
  const std::string text = "{\"v\":" + std::string(json_value) + "}";
  const BothInputs<Holder<T>> r = read_both<Holder<T>>(text);
  return {kind_of(r.from_text), r.from_value ? kind_of(*r.from_value) : std::nullopt, r.from_value.has_value()};
}

// Names the empty optional that kind_of returns for a successful read, so table rows state success
// openly.
constexpr std::optional<ReadFailureKind> kOk = std::nullopt;

// Takes each kind through its accepted forms and its refusals. A new row states the failure kind
// expected from text, and sets the two extra fields only if the parsed value fails differently.
TEST(WireReader, KindTableThroughBothInputs) {
  struct Case {
    // A label for failure messages; the type actually read is chosen by the function pointer
    // beside it.
    std::string_view kind;
    KindOutcome (*read)(std::string_view);
    std::string_view value;
    std::optional<ReadFailureKind> want;
    // The parsed value's failure kind where it differs from the text's (an
    // integer beyond 64 bits is a floating-point number once parsed); both refuse.
    std::optional<ReadFailureKind> want_from_value = std::nullopt;
    // An empty want_from_value cannot itself mean "same as text", because nullopt already stands
    // for success. This flag says whether that field is to be used.
    bool differs = false;
  };
  using K = ReadFailureKind;
  // Integer rows sit on both sides of a limit: 4294967295 fits u32, while 4294967296 is
  // out_of_range. A number written with a fraction or exponent is wrong_type even if its value is
  // whole, as with 7.0 and 1e2. For Inner, ["x",null] is accepted but ["x"] is wrong_shape: its
  // array form needs both elements although the second may be null. ["x",null,1] fails as surplus,
  // with a length of 3.
  const Case cases[] = {
      {.kind = "u32", .read = read_kind<std::uint32_t>, .value = "4294967295", .want = kOk},
      {.kind = "u32", .read = read_kind<std::uint32_t>, .value = "0", .want = kOk},
      {.kind = "u32", .read = read_kind<std::uint32_t>, .value = "-0", .want = kOk},
      {.kind = "u32", .read = read_kind<std::uint32_t>, .value = "4294967296", .want = K::out_of_range},
      {.kind = "u32", .read = read_kind<std::uint32_t>, .value = "-1", .want = K::out_of_range},
      {.kind = "u32", .read = read_kind<std::uint32_t>, .value = "1.0", .want = K::wrong_type},
      {.kind = "u32", .read = read_kind<std::uint32_t>, .value = "7.0", .want = K::wrong_type},
      {.kind = "u32", .read = read_kind<std::uint32_t>, .value = "1e2", .want = K::wrong_type},
      {.kind = "u32", .read = read_kind<std::uint32_t>, .value = "\"1\"", .want = K::wrong_type},
      {.kind = "u32", .read = read_kind<std::uint32_t>, .value = "null", .want = K::wrong_type},
      {.kind = "i32", .read = read_kind<std::int32_t>, .value = "-2147483648", .want = kOk},
      {.kind = "i32", .read = read_kind<std::int32_t>, .value = "2147483647", .want = kOk},
      {.kind = "i32", .read = read_kind<std::int32_t>, .value = "-0", .want = kOk},
      {.kind = "i32", .read = read_kind<std::int32_t>, .value = "2147483648", .want = K::out_of_range},
      {.kind = "i32", .read = read_kind<std::int32_t>, .value = "-2147483649", .want = K::out_of_range},
      {.kind = "i64", .read = read_kind<std::int64_t>, .value = "-9223372036854775808", .want = kOk},
      {.kind = "i64", .read = read_kind<std::int64_t>, .value = "9223372036854775808", .want = K::out_of_range},
      {.kind = "i64", .read = read_kind<std::int64_t>, .value = "-1.5", .want = K::wrong_type},
      {.kind = "u64", .read = read_kind<std::uint64_t>, .value = "18446744073709551615", .want = kOk},
      {.kind = "u64",
       .read = read_kind<std::uint64_t>,
       .value = "18446744073709551616",
       .want = K::out_of_range,
       .want_from_value = K::wrong_type,
       .differs = true},
      {.kind = "u8", .read = read_kind<std::uint8_t>, .value = "255", .want = kOk},
      {.kind = "u8", .read = read_kind<std::uint8_t>, .value = "256", .want = K::out_of_range},
      {.kind = "bool", .read = read_kind<bool>, .value = "false", .want = kOk},
      {.kind = "bool", .read = read_kind<bool>, .value = "null", .want = K::wrong_type},
      {.kind = "bool", .read = read_kind<bool>, .value = "1", .want = K::wrong_type},
      {.kind = "bool", .read = read_kind<bool>, .value = "\"true\"", .want = K::wrong_type},
      {.kind = "text", .read = read_kind<std::string>, .value = "\"\"", .want = kOk},
      {.kind = "text", .read = read_kind<std::string>, .value = R"("\u00e9\ud83d\ude00")", .want = kOk},
      {.kind = "text", .read = read_kind<std::string>, .value = "null", .want = K::wrong_type},
      {.kind = "text", .read = read_kind<std::string>, .value = "1", .want = K::wrong_type},
      {.kind = "text", .read = read_kind<std::string>, .value = R"("\ud800")", .want = K::unreadable_text},
      {.kind = "optional text", .read = read_kind<std::optional<std::string>>, .value = "null", .want = kOk},
      {.kind = "optional text", .read = read_kind<std::optional<std::string>>, .value = "1", .want = K::wrong_type},
      {.kind = "texts", .read = read_kind<std::vector<std::string>>, .value = "[]", .want = kOk},
      {.kind = "texts", .read = read_kind<std::vector<std::string>>, .value = R"(["a","b"])", .want = kOk},
      {.kind = "texts", .read = read_kind<std::vector<std::string>>, .value = R"(["a",1])", .want = K::wrong_type},
      {.kind = "texts", .read = read_kind<std::vector<std::string>>, .value = R"("a")", .want = K::wrong_type},
      {.kind = "text map", .read = read_kind<TextMap>, .value = R"({"b":"1","a":"2"})", .want = kOk},
      {.kind = "text map", .read = read_kind<TextMap>, .value = R"({"b":"1","a":2})", .want = K::wrong_type},
      {.kind = "text map", .read = read_kind<TextMap>, .value = "[]", .want = K::wrong_type},
      {.kind = "enum", .read = read_kind<RootResetReason>, .value = R"("key_lost")", .want = kOk},
      {.kind = "enum", .read = read_kind<RootResetReason>, .value = R"({"key_lost":null})", .want = kOk},
      {.kind = "enum", .read = read_kind<RootResetReason>, .value = R"( { "key_lost" : null } )", .want = kOk},
      {.kind = "enum", .read = read_kind<RootResetReason>, .value = R"("KEY_LOST")", .want = K::unknown_spelling},
      {.kind = "enum", .read = read_kind<RootResetReason>, .value = R"({"Key_lost":null})", .want = K::unknown_spelling},
      {.kind = "enum", .read = read_kind<RootResetReason>, .value = R"({"key_lost":{}})", .want = K::wrong_shape},
      {.kind = "enum", .read = read_kind<RootResetReason>, .value = R"({"key_lost":false})", .want = K::wrong_shape},
      {.kind = "enum", .read = read_kind<RootResetReason>, .value = "{}", .want = K::wrong_shape},
      {.kind = "enum",
       .read = read_kind<RootResetReason>,
       .value = R"({"key_lost":null,"local_reset":null})",
       .want = K::wrong_shape},
      {.kind = "enum", .read = read_kind<RootResetReason>, .value = "1", .want = K::wrong_type},
      {.kind = "enum", .read = read_kind<RootResetReason>, .value = "null", .want = K::wrong_type},
      {.kind = "record", .read = read_kind<Inner>, .value = R"({"name":"x"})", .want = kOk},
      {.kind = "record", .read = read_kind<Inner>, .value = R"(["x",null])", .want = kOk},
      {.kind = "record", .read = read_kind<Inner>, .value = R"(["x",3])", .want = kOk},
      {.kind = "record", .read = read_kind<Inner>, .value = R"(["x"])", .want = K::wrong_shape},
      {.kind = "record", .read = read_kind<Inner>, .value = R"(["x",null,1])", .want = K::wrong_shape},
      {.kind = "record", .read = read_kind<Inner>, .value = R"([1,null])", .want = K::wrong_type},
      {.kind = "record", .read = read_kind<Inner>, .value = R"({"name":"x","extra":null})", .want = K::unknown_member},
      {.kind = "record", .read = read_kind<Inner>, .value = "{}", .want = K::missing_member},
      {.kind = "record", .read = read_kind<Inner>, .value = R"({"name":null})", .want = K::wrong_type},
      {.kind = "record", .read = read_kind<Inner>, .value = "null", .want = K::wrong_type},
      {.kind = "records", .read = read_kind<std::vector<Inner>>, .value = R"([{"name":"a"},["b",2]])", .want = kOk},
      {.kind = "raw", .read = read_kind<JsonValue>, .value = "null", .want = kOk},
      {.kind = "raw", .read = read_kind<JsonValue>, .value = R"({"z":[1,{"y":null}]})", .want = kOk},
      {.kind = "raw", .read = read_kind<JsonValue>, .value = R"("\udc00")", .want = K::unreadable_text},
  };
  for (const Case& c : cases) {
    const KindOutcome got = c.read(c.value);
    EXPECT_EQ(got.text, c.want) << c.kind << " " << c.value << " (text)";
    if (!got.value_parsed) {
      EXPECT_EQ(c.want, K::unreadable_text) << c.kind << " " << c.value << " should parse as a value";
      continue;
    }
    // For 18446744073709551616 as u64 this compares with wrong_type, while the text check above
    // compared with out_of_range. Rows that leave differs false must give the same kind on both
    // paths.
    EXPECT_EQ(got.value, c.differs ? c.want_from_value : c.want) << c.kind << " " << c.value << " (value)";
  }
}

// Mixes the permitted forms in one document: members out of declaration order, an enumeration as a
// one-member object, and records given both as an object and as an array.
TEST(WireReader, ReadsAWholeRecordAlike) {
  const std::string text =
      R"({"small":-3,"schema_version":1,"text":"t\u00e9","flag":true,"note":null,"tags":["a"],)"
      R"("params":{"k":"v"},"reason":{"key_lost":null},"kind":"paid","items":[{"name":"i","count":2}],)"
      R"("delta":-9,"big":18446744073709551615,"raw":{"b":[1]},"inner":["n",null],"digest":"00ff"})";
  const BothInputs<Sample> r = read_both<Sample>(text);
  // These two assertions must stop the test on failure, because the lines after them dereference
  // both results.
  ASSERT_TRUE(r.from_text.ok()) << r.from_text.failure().description;
  ASSERT_TRUE(r.from_value && r.from_value->ok());
  // One dereference reaches the Sample read from text; the other side needs two, first through the
  // optional and then through the result. Once the records are equal, checking the fields of one
  // covers both.
  EXPECT_EQ(*r.from_text, **r.from_value);
  const Sample& s = *r.from_text;
  EXPECT_EQ(s.text, "t\xC3\xA9");
  EXPECT_FALSE(s.note.has_value());
  // Comes from the array form ["n",null], where position decides the member and null leaves the
  // optional second one empty.
  EXPECT_EQ(s.inner, (Inner{"n", std::nullopt}));
  EXPECT_EQ(s.reason, RootResetReason::key_lost);
  EXPECT_EQ(s.kind, TouchKind::paid);
  // The largest 64-bit unsigned value must arrive exactly; a detour through a double would round
  // it.
  EXPECT_EQ(s.big, UINT64_MAX);
  EXPECT_EQ(s.raw, JsonValue::parse(R"({"b":[1]})"));
  // This member does not occur in the document at all, whereas note was written as null. Both end
  // up empty.
  EXPECT_FALSE(s.response_schema_version.has_value());
}

// Minimal valid Sample members, to which tests add or replace one.
std::string sample_with(std::string_view extra, std::string_view drop = "") {
  // Holds enough members for a successful read on its own, which the "minimal" case below
  // confirms. If Sample gains a required member, add it here too, or the cases expecting success
  // fail with missing_member.
  std::string members[] = {R"("schema_version":1)", R"("text":"t")",   R"("flag":false)", R"("tags":[])",
                           R"("params":{})",        R"("reason":"key_lost")", R"("items":[])", R"("delta":0)",
                           R"("big":0)",            R"("small":0)",     R"("raw":null)"};
  std::string out = "{";
  for (const std::string& m : members) {
    // The closing quote is part of the prefix, so drop matches a whole member name and not just
    // the start of a longer one.
    if (!drop.empty() && m.starts_with("\"" + std::string(drop) + "\"")) continue;
    // A size above 1 means a member already follows the opening brace. Testing the output rather
    // than the loop position avoids a leading comma when the first member is dropped.
    if (out.size() > 1) out += ",";
    out += m;
  }
  // To replace a member, name it in drop and give its new form in extra, as the "required text
  // null" case does. Giving extra alone for a name already in the list would write that name
  // twice.
  if (!extra.empty()) out += "," + std::string(extra);
  return out + "}";
}

TEST(WireReader, RecordRules) {
  struct Case {
    std::string_view name;
    // Owns its text, because sample_with returns a temporary that a string_view would outlive.
    std::string input;
    std::optional<ReadFailureKind> want;
    // Left empty, it means that the description is not checked for that case.
    std::string_view description_has = "";
  };
  using K = ReadFailureKind;
  // The escape case uses substr(1) to cut the opening brace from the generated document and join
  // the rest to a handwritten first member. In the "bad value" case text and flag are missing too,
  // yet unknown_spelling is expected: check_required runs only after the visit has ended without a
  // failure.
  const Case cases[] = {
      {.name = "minimal", .input = sample_with(""), .want = kOk},
      {.name = "optional null", .input = sample_with(R"("note":null,"inner":null,"kind":null)"), .want = kOk},
      {.name = "unknown with null value", .input = sample_with(R"("extra":null)"), .want = K::unknown_member,
       .description_has = "expected schema_version, text, flag"},
      {.name = "capitalised name", .input = sample_with(R"("Schema_Version":1)"), .want = K::unknown_member},
      {.name = "name written with escape",
       .input = R"({"schema\u005fversion":1,)" + sample_with("", "schema_version").substr(1),
       .want = kOk},
      {.name = "required missing", .input = sample_with("", "text"), .want = K::missing_member,
       .description_has = "\"text\""},
      {.name = "required text null", .input = sample_with(R"("text":null)", "text"), .want = K::wrong_type},
      {.name = "a bad value before missing members",
       .input = R"({"schema_version":1,"tags":[],"params":{},"reason":"paid"})",
       .want = K::unknown_spelling},
      {.name = "rule refuses", .input = sample_with(R"("digest":"00FF")"), .want = K::rule,
       .description_has = "digest must be lowercase hex"},
      {.name = "not an object", .input = "\"x\"", .want = K::wrong_type},
  };
  for (const Case& c : cases) {
    const BothInputs<Sample> r = read_both<Sample>(c.input);
    EXPECT_EQ(kind_of(r.from_text), c.want) << c.name << ": "
                                            << (r.from_text.ok() ? "" : r.from_text.failure().description);
    // Unlike the kind table, this one has no input that the general reader may refuse, so a
    // missing parsed value ends the test before the dereference below.
    ASSERT_TRUE(r.from_value.has_value()) << c.name;
    EXPECT_EQ(kind_of(*r.from_value), c.want) << c.name;
    // Wording is compared for the text path alone; the parsed path is held to the failure kind.
    // When the read wrongly succeeds there is no failure to look into, and the kind check above
    // has already reported it.
    if (!c.description_has.empty() && !r.from_text.ok()) {
      EXPECT_NE(r.from_text.failure().description.find(c.description_has), std::string::npos)
          << c.name << ": " << r.from_text.failure().description;
    }
  }
  // The first declared of two missing members is reported.
  const auto missing = wire::read_record<Sample>(std::string_view(R"({"schema_version":1,"tags":[]})"));
  ASSERT_FALSE(missing.ok());
  // Compares the entire description. It has no leading member path, since check_required fails on
  // the outermost record and in_member adds a prefix only for failures inside a member.
  EXPECT_EQ(missing.failure().description, "missing member \"text\" of Sample");
  // Null and absence give the same record.
  EXPECT_EQ(*wire::read_record<Sample>(std::string_view(sample_with(R"("note":null)"))),
            *wire::read_record<Sample>(std::string_view(sample_with(""))));
}

TEST(WireReader, VisitOrderDiffersByInput) {
  // From text the members come in the written order, from a parsed value in
  // ascending name order; the first failing member in that order is reported.
  const std::string text = R"({"text":1,"flag":"x"})";
  // Both members are bad: a number for text and a string for flag. Text input meets "text" first
  // because it is written first, while the parsed value yields "flag" first because it sorts
  // earlier.
  const BothInputs<Sample> r = read_both<Sample>(text);
  ASSERT_FALSE(r.from_text.ok());
  EXPECT_TRUE(r.from_text.failure().description.starts_with("member \"text\"")) << r.from_text.failure().description;
  ASSERT_FALSE(r.from_value->ok());
  EXPECT_TRUE(r.from_value->failure().description.starts_with("member \"flag\""));
}

TEST(WireReader, PassesOverUnknownWhereDeclared) {
  // The unknown members x and y surround the known ones, so the read has to carry on correctly
  // after skipping a nested value. The lone surrogate inside x does no harm on the text path, as
  // skip_value passes over it without storing a string.
  const BothInputs<Acknowledged> r =
      read_both<Acknowledged>(R"({"x":[{"deep":"\ud800"}],"event_id":"e","y":1,"event_name":"n"})");
  ASSERT_TRUE(r.from_text.ok()) << r.from_text.failure().description;
  EXPECT_EQ(r.from_text->event_name, "n");
  EXPECT_FALSE(r.from_value.has_value());  // the general reader cannot hold the lone surrogate
  // Passing over unknown names does not relax the required ones: y is skipped, and the read still
  // fails because event_name is absent.
  EXPECT_FALSE(wire::read_record<Acknowledged>(std::string_view(R"({"event_id":"e","y":1})")).ok());
}

// Reads enumerations as the whole document, without the Holder record, so the public
// read_enumeration overloads for text and for parsed values are exercised themselves.
TEST(WireReader, Enumerations) {
  EXPECT_EQ(*wire::read_enumeration<HostKind>(std::string_view(R"({"service":null})")), HostKind::service);
  EXPECT_EQ(wire::read_enumeration<HostKind>(std::string_view(R"("Interactive")")).failure().kind,
            ReadFailureKind::unknown_spelling);
  // Three ways to miss the one-member form: a value other than null ends in not_unit, while no
  // member and two members both end in not_single_key. The spellings are valid, so the shape alone
  // causes the refusal.
  for (const std::string_view bad : {R"({"service":1})", "{}", R"({"service":null,"interactive":null})"}) {
    EXPECT_EQ(wire::read_enumeration<HostKind>(bad).failure().kind, ReadFailureKind::wrong_shape) << bad;
    EXPECT_EQ(wire::read_enumeration<HostKind>(JsonValue::parse(bad)).failure().kind, ReadFailureKind::wrong_shape)
        << bad;
  }
  // JsonValue("2.0") builds a JSON string, not the number 2.0. A number would be refused as
  // wrong_type, because a spelling is accepted only as a string or as a member name.
  EXPECT_EQ(*wire::read_enumeration<TpmVersion>(JsonValue("2.0")), TpmVersion::v2_0);
}

}  // namespace
}  // namespace mivo::wire_test
