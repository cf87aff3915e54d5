/*
 * Checks the JSON reader and writer by sending text through Read, Parse or Decode into records and
 * raw values, then writing the result back and comparing exact bytes. Failures are compared as
 * lists of error kinds built by Kinds, and in places by fragments of the message such as a member
 * path. The Saved record and its written default form, kDefaults, are shared by several tests, and
 * the table cases read into a fresh record, so whatever the input leaves out must show up as a
 * default. Changing a default, a flag or the declaration order in a DescribeJson here therefore
 * changes many expected strings.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json_value.h"

namespace norvale::json {
namespace {

// A record shaped like the service's saved state: an embedded group of
// switches at the top level, a nested object, omitted-when-empty members and a
// raw map written in ascending key order.
struct Switches {
  // Two of the three defaults are true, so a reader that cleared absent or null members to false
  // would be caught by the comparison with kDefaults.
  bool auto_connect = true;
  bool kill_switch = false;
  bool app_bypass = true;
};
// No kOmitEmpty here: a false switch is still written, which is why kDefaults contains
// "killSwitch":false.
void DescribeJson(Members& m, Switches& s) {
  m.Field("autoConnect", s.auto_connect);
  m.Field("killSwitch", s.kill_switch);
  m.Field("appBypass", s.app_bypass);
}

struct Target {
  std::string mode = "fastest";
  std::string country_code;
  std::string protocol;
};
// The two optional texts vanish when empty, so a default target is written as {"mode":"fastest"}
// and one with a country gains a single member.
void DescribeJson(Members& m, Target& t) {
  m.Field("mode", t.mode);
  m.Field("countryCode", t.country_code, kOmitEmpty);
  m.Field("protocol", t.protocol, kOmitEmpty);
}

struct Saved {
  Switches switches;
  bool setup_complete = false;
  Target target;
  std::string boot_id;
  std::map<std::string, Value> config;
};
void DescribeJson(Members& m, Saved& s) {
  // Calling the other overload with the same Members, instead of using Field, puts the switches at
  // the top level of the document. Their names count as declared by the outer object, so strict
  // reading accepts them there. Coming first, they are also written first.
  DescribeJson(m, s.switches);
  m.Field("setupComplete", s.setup_complete);
  // The member name differs from the field name, and error paths are built from the member name: a
  // bad mode is reported as "intent.mode".
  m.Field("intent", s.target);
  m.Field("bootId", s.boot_id, kOmitEmpty);
  // The map is already ordered by key; kSortKeys is passed down to the raw values so that the
  // objects inside them are sorted too.
  m.Field("config", s.config, kOmitEmpty | kSortKeys);
}

// The text of an untouched Saved. The boot id and the map are missing because both are empty and
// carry kOmitEmpty.
const std::string kDefaults =
    R"({"autoConnect":true,"killSwitch":false,"appBypass":true,"setupComplete":false,"intent":{"mode":"fastest"}})";

// Which error kinds an error carries, e.g. "syntax,trailing"; "" for none.
std::string Kinds(const Error& err) {
  // The order of this table fixes the order of the names in the result. A trailing-data error
  // matches two sentinels and must come out as "syntax,trailing", never the other way round.
  const std::pair<const Error*, const char*> kinds[] = {
      {&ErrSyntax, "syntax"},         {&ErrTrailingData, "trailing"}, {&ErrTooDeep, "deep"},
      {&ErrTooLarge, "large"},        {&ErrWrongType, "type"},        {&ErrUnknownMember, "unknown"},
      {&ErrRepeatedMember, "repeated"},
  };
  std::string out;
  for (const auto& [sentinel, name] : kinds) {
    if (Is(err, *sentinel)) out += out.empty() ? name : std::string(",") + name;
  }
  // An error that wraps none of the sentinels must not look like success, whose result is the
  // empty text; "other" matches no expectation in the tables.
  if (err && out.empty()) out = "other";
  return out;
}

// A case expects success when want_kinds is empty, and then want must hold the full written
// record. A failing case leaves want empty, since it is not compared.
struct ReadCase {
  const char* name;
  std::string input;
  bool strict = false;
  std::string want;        // the record written back, when reading succeeds
  std::string want_kinds;  // the error kinds, when it fails
  std::string want_text;   // a part of the error text, when given
};

void RunReadCases(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record per case, because reading keeps the current value of each member the document
    // does not set; a shared one would carry values from case to case.
    Saved s;
    Error err = Read(c.input, s, {.strict = c.strict});
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, with SCOPED_TRACE
    // naming the one at fault.
    EXPECT_EQ(Kinds(err), c.want_kinds) << err.text();
    if (!c.want_text.empty()) {
      EXPECT_NE(err.text().find(c.want_text), std::string::npos) << err.text();
    }
    if (!err) {
      EXPECT_EQ(Write(s), c.want);
    }
  }
}

// Inputs with a NUL byte are built with an explicit length, since a plain literal would end at the
// NUL and test a shorter document. In the raw map case "z" is 1.5 and later 2, so 2 is kept, and
// "b" is written ahead of "y". The null under "y" survives because it lies inside a raw value,
// whereas a null for a declared member leaves that member alone.
TEST(JsonRead, Lenient) {
  RunReadCases({
      {.name = "empty object keeps defaults", .input = "{}", .want = kDefaults},
      {.name = "top-level null keeps defaults", .input = " null ", .want = kDefaults},
      {.name = "unknown members ignored",
       .input = R"({"later":{"x":[1,2]},"setupComplete":true})",
       .want = R"({"autoConnect":true,"killSwitch":false,"appBypass":true,"setupComplete":true,"intent":{"mode":"fastest"}})"},
      {.name = "repeated member takes the last value",
       .input = R"({"killSwitch":true,"killSwitch":false,"appBypass":true,"appBypass":false})",
       .want = R"({"autoConnect":true,"killSwitch":false,"appBypass":false,"setupComplete":false,"intent":{"mode":"fastest"}})"},
      {.name = "null member keeps its default",
       .input = R"({"autoConnect":null,"intent":null,"config":null})",
       .want = kDefaults},
      {.name = "nested object read over its defaults",
       .input = R"({"intent":{"countryCode":"DE"}})",
       .want = R"({"autoConnect":true,"killSwitch":false,"appBypass":true,"setupComplete":false,"intent":{"mode":"fastest","countryCode":"DE"}})"},
      {.name = "raw map keeps types and repeated keys resolve to the last",
       .input = R"({"config":{"z":1.5,"a":{"y":null,"b":[true,"t"]},"z":2}})",
       .want = R"({"autoConnect":true,"killSwitch":false,"appBypass":true,"setupComplete":false,"intent":{"mode":"fastest"},"config":{"a":{"b":[true,"t"],"y":null},"z":2}})"},
      {.name = "white space around the value",
       .input = " \t\r\n{}\n\t ",
       .want = kDefaults},
      {.name = "text for a boolean",
       .input = R"({"setupComplete":"true"})",
       .want_kinds = "type",
       .want_text = R"(member "setupComplete" must be a boolean, not a string)"},
      {.name = "list for a nested object",
       .input = R"({"intent":[]})",
       .want_kinds = "type",
       .want_text = R"("intent")"},
      {.name = "number for a nested text",
       .input = R"({"intent":{"mode":1}})",
       .want_kinds = "type",
       .want_text = R"("intent.mode")"},
      {.name = "list for the raw map", .input = R"({"config":[1]})", .want_kinds = "type"},
      {.name = "top-level list", .input = "[]", .want_kinds = "type", .want_text = "the document must be an object"},
      {.name = "top-level text", .input = R"("x")", .want_kinds = "type"},
      {.name = "second value", .input = "{}{}", .want_kinds = "syntax,trailing"},
      {.name = "trailing word", .input = "{} x", .want_kinds = "syntax,trailing"},
      {.name = "trailing NUL", .input = std::string("{}\0", 3), .want_kinds = "syntax,trailing"},
      {.name = "NUL then more", .input = std::string("{} \0{}", 6), .want_kinds = "syntax,trailing"},
      {.name = "NUL inside", .input = std::string("{\0}", 3), .want_kinds = "syntax"},
      {.name = "trailing after null", .input = "null,", .want_kinds = "syntax,trailing"},
      {.name = "empty document", .input = "", .want_kinds = "syntax"},
      {.name = "only white space", .input = "  ", .want_kinds = "syntax"},
      {.name = "unterminated object", .input = R"({"setupComplete":true)", .want_kinds = "syntax"},
      {.name = "missing value", .input = R"({"setupComplete":})", .want_kinds = "syntax"},
      {.name = "byte-order mark", .input = "\xEF\xBB\xBF{}", .want_kinds = "syntax"},
      {.name = "invalid UTF-8 in a text", .input = "{\"bootId\":\"\xFF\"}", .want_kinds = "syntax"},
      {.name = "comment", .input = "{} // no", .want_kinds = "syntax,trailing"},
  });
}

// Names inside the raw map are data rather than declared members, so strict reading accepts
// whatever they are. Repeated names are still refused there, because Parse detects them before a
// record is involved. In "config.k[1].x" the index is 1 because the repetition sits in the second
// element of the list.
TEST(JsonRead, Strict) {
  RunReadCases({
      {.name = "declared members only", .input = R"({"setupComplete":true,"intent":{"mode":"country"}})",
       .strict = true,
       .want = R"({"autoConnect":true,"killSwitch":false,"appBypass":true,"setupComplete":true,"intent":{"mode":"country"}})"},
      {.name = "unknown member named", .input = R"({"setupComplete":true,"extra":1})", .strict = true,
       .want_kinds = "unknown", .want_text = R"(unknown JSON member "extra")"},
      {.name = "unknown nested member named with its path", .input = R"({"intent":{"mode":"x","bogus":[]}})",
       .strict = true, .want_kinds = "unknown", .want_text = R"(unknown JSON member "intent.bogus")"},
      {.name = "any names inside a raw map", .input = R"({"config":{"anything":{"goes":1}}})", .strict = true,
       .want = R"({"autoConnect":true,"killSwitch":false,"appBypass":true,"setupComplete":false,"intent":{"mode":"fastest"},"config":{"anything":{"goes":1}}})"},
      {.name = "repeated member", .input = R"({"bootId":"a","bootId":"b"})", .strict = true,
       .want_kinds = "repeated", .want_text = R"(repeated JSON member "bootId")"},
      {.name = "repeated member inside a raw map", .input = R"({"config":{"k":{"x":1,"x":2}}})", .strict = true,
       .want_kinds = "repeated", .want_text = R"("config.k.x")"},
      {.name = "repeated member inside a list", .input = R"({"config":{"k":[{},{"x":1,"x":2}]}})", .strict = true,
       .want_kinds = "repeated", .want_text = R"("config.k[1].x")"},
      {.name = "strict top-level null", .input = "null", .strict = true, .want = kDefaults},
  });
}

// Many members switch the repeated-name check from a scan to a hash index.
TEST(JsonRead, RepeatedMemberInLargeObject) {
  std::string doc = "{";
  // Each round leaves a trailing comma, which lets the next line append the repeated member
  // directly. The text then holds 5001 members with 5000 distinct names.
  for (int i = 0; i < 5000; ++i) doc += fmt::format("\"k{}\":{},", i, i);
  doc += "\"k4321\":-1}";
  auto lenient = Parse(doc);
  ASSERT_TRUE(lenient.ok()) << lenient.error().text();
  EXPECT_EQ(lenient->size(), 5000u);
  // The later value replaces the earlier one without adding a second entry, so the size above
  // stays at 5000.
  EXPECT_EQ((*lenient)["k4321"], -1);
  EXPECT_EQ(lenient->begin().key(), "k0");  // document order kept
  auto strict = Parse(doc, {.strict = true});
  ASSERT_FALSE(strict.ok());
  EXPECT_TRUE(Is(strict.error(), ErrRepeatedMember));
  EXPECT_NE(strict.error().text().find("\"k4321\""), std::string::npos);
}

TEST(JsonRead, DepthLimit) {
  for (int n : {1, 2, 5, 64}) {
    SCOPED_TRACE(n);
    // Both documents have depth n. For n = 2 they are [[]] and {"a":{}}: the loop adds n - 1 outer
    // objects and the innermost {} supplies the last level.
    const std::string arrays = std::string(n, '[') + std::string(n, ']');
    std::string objects;
    for (int i = 0; i < n - 1; ++i) objects += R"({"a":)";
    objects += "{}" + std::string(n - 1, '}');
    for (const auto& doc : {arrays, objects}) {
      EXPECT_TRUE(Parse(doc, {.max_depth = n}).ok()) << doc;
      // One level less must fail, which pins the limit as inclusive. With n = 1 the limit is 0,
      // and even an empty container is refused.
      auto over = Parse(doc, {.max_depth = n - 1});
      ASSERT_FALSE(over.ok()) << doc;
      EXPECT_EQ(Kinds(over.error()), "deep");
    }
  }
  // A scalar has depth 0, so it passes the limit that refuses an empty list.
  EXPECT_TRUE(Parse("7", {.max_depth = 0}).ok());
  // The default bound holds far below what would exhaust a stack.
  EXPECT_TRUE(Is(Parse(std::string(100000, '[')).error(), ErrTooDeep));
}

TEST(JsonRead, SizeLimit) {
  const std::string doc = R"({"setupComplete":true})";
  Saved s;
  // An Error is false when there is none, so EXPECT_FALSE here means the read succeeded. A
  // document of exactly max_bytes passes, and one byte less of allowance fails.
  EXPECT_FALSE(Read(doc, s, {.max_bytes = doc.size()}));
  Error err = Read(doc, s, {.max_bytes = doc.size() - 1});
  EXPECT_EQ(Kinds(err), "large");

  // A saved state above 1 MiB, whose cached configuration alone takes 1,047,552
  // bytes, reads under a caller's larger limit and not under the default one.
  const std::string config_head = R"({"big":")";
  // The head takes 8 bytes and the closing quote and brace 2, leaving 1,047,542 fill characters
  // for a total of 1,047,552.
  const std::string config = config_head + std::string(1047552 - config_head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(config.size(), 1047552u);
  const std::string state =
      R"({"setupComplete":true,"bootId":")" + std::string(4096, 'b') + R"(","config":)" + config + "}";
  // The configuration alone is 1,024 bytes below the default limit of 1,048,576; the 4,096-byte
  // boot id is what carries the whole document over it.
  ASSERT_GT(state.size(), kDefaultMaxBytes);
  EXPECT_TRUE(Is(Read(state, s, {}), ErrTooLarge));
  Saved big;
  ASSERT_FALSE(Read(state, big, {.max_bytes = 2 << 20}));
  EXPECT_EQ(big.config.at("big").get_ref<const std::string&>().size(), config.size() - config_head.size() - 2);
}

// With first_value_only the first value is read and anything after it, even
// bytes that are not JSON, is ignored; without a complete first value it fails.
TEST(JsonParse, FirstValueOnly) {
  struct Case {
    const char* name;
    std::string doc;
    std::string want;  // the value read, written compactly; empty for a failure
  } cases[] = {
      {.name = "object then garbage", .doc = R"({"a":1} trailing {)", .want = R"({"a":1})"},
      {.name = "two objects", .doc = "{\"a\":[1,2]}\n{\"b\":2}", .want = R"({"a":[1,2]})"},
      {.name = "white space before", .doc = " \n [true] x", .want = "[true]"},
      {.name = "NUL after the value", .doc = std::string("{}\0{", 4), .want = "{}"},
      {.name = "empty", .doc = "", .want = ""},
      {.name = "cut short", .doc = R"({"a":)", .want = ""},
      {.name = "syntax error inside", .doc = R"({"a":tru} {})", .want = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Parse(c.doc, {.first_value_only = true});
    // Compact JSON is never empty text, so an empty want can stand for an expected failure without
    // hiding a real result.
    if (c.want.empty()) {
      EXPECT_FALSE(v.ok());
      if (!v.ok()) {
        EXPECT_TRUE(Is(v.error(), ErrSyntax));
      }
      // There is no value to dereference after a failure, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(v.ok()) << v.error().text();
    EXPECT_EQ(Write(*v), c.want);
  }
  EXPECT_TRUE(Is(Parse(R"({"a":1} trailing)").error(), ErrTrailingData));
  // The document is 42 bytes against a limit of 10. Asking for the first value only does not relax
  // the size limit.
  EXPECT_TRUE(Is(Parse(std::string(40, ' ') + "{}", {.max_bytes = 10, .first_value_only = true}).error(), ErrTooLarge));
}

// Integers are read exactly, never through a double.
struct Numbers {
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  int i32 = 0;
  // An eight-bit field is treated as an integer, not a character: it accepts 0 to 255 and is
  // written as a number.
  std::uint8_t u8 = 0;
  double d = 0;
  std::optional<std::int64_t> opt;
  std::vector<int> list;
};
void DescribeJson(Members& m, Numbers& n) {
  m.Field("i64", n.i64);
  m.Field("u64", n.u64);
  m.Field("i32", n.i32);
  m.Field("u8", n.u8);
  m.Field("d", n.d);
  // An absent optional and an empty list are left out, so the expected strings name them just in
  // the case that sets them.
  m.Field("opt", n.opt, kOmitEmpty);
  m.Field("list", n.list, kOmitEmpty);
}

TEST(JsonRead, Numbers) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;  // the record written back
    std::string want_kinds;
  };
  // Also the expected result of reading -0 into an integer, where the sign has nowhere to be kept.
  const std::string zero = R"({"i64":0,"u64":0,"i32":0,"u8":0,"d":0})";
  // The accepted cases sit on the edges of each range and the refused ones a step beyond.
  // 9007199254740993 has no exact double, so a detour through one would change its last digit. 1.0
  // and 1e2 are refused for integers although their values are whole, because the written form
  // decides. A null list element keeps its place as 0, and 1e400 already fails in Parse, hence a
  // syntax error.
  const Case cases[] = {
      {"int64 max", R"({"i64":9223372036854775807})", R"({"i64":9223372036854775807,"u64":0,"i32":0,"u8":0,"d":0})"},
      {"int64 min", R"({"i64":-9223372036854775808})", R"({"i64":-9223372036854775808,"u64":0,"i32":0,"u8":0,"d":0})"},
      {"uint64 max", R"({"u64":18446744073709551615})", R"({"i64":0,"u64":18446744073709551615,"i32":0,"u8":0,"d":0})"},
      {"2^53+1 stays exact", R"({"i64":9007199254740993})", R"({"i64":9007199254740993,"u64":0,"i32":0,"u8":0,"d":0})"},
      {"negative zero integer", R"({"i64":-0})", zero},
      {"optional and list", R"({"opt":-5,"list":[1,null,3]})",
       R"({"i64":0,"u64":0,"i32":0,"u8":0,"d":0,"opt":-5,"list":[1,0,3]})"},
      {"double from integer text", R"({"d":3})", R"({"i64":0,"u64":0,"i32":0,"u8":0,"d":3})"},
      {"double with fraction", R"({"d":-2.5e-3})", R"({"i64":0,"u64":0,"i32":0,"u8":0,"d":-0.0025})"},
      {"fraction into integer", R"({"i64":1.0})", "", "type"},
      {"exponent into integer", R"({"i64":1e2})", "", "type"},
      {"int64 max + 1", R"({"i64":9223372036854775808})", "", "type"},
      {"int64 min - 1", R"({"i64":-9223372036854775809})", "", "type"},
      {"uint64 max + 1", R"({"u64":18446744073709551616})", "", "type"},
      {"negative into unsigned", R"({"u64":-1})", "", "type"},
      {"int32 overflow", R"({"i32":2147483648})", "", "type"},
      {"uint8 overflow", R"({"u8":256})", "", "type"},
      {"text into integer", R"({"i32":"1"})", "", "type"},
      {"bool into double", R"({"d":true})", "", "type"},
      {"text in a list of integers", R"({"list":[1,"2"]})", "", "type"},
      {"number beyond double", R"({"d":1e400})", "", "syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Numbers n;
    Error err = Read(c.input, n);
    EXPECT_EQ(Kinds(err), c.want_kinds) << err.text();
    if (!err) {
      EXPECT_EQ(Write(n), c.want);
    }
  }
  Numbers n;
  // The bounds in the message come from the numeric limits of the field's own type. A value of
  // another JSON type, as in the next check, gets a message without a range.
  EXPECT_EQ(Read(R"({"i32":2147483648})", n).text(),
            R"(JSON value of the wrong type: member "i32" must be an integer from -2147483648 to 2147483647, not a number out of that range)");
  EXPECT_EQ(Read(R"({"list":[1,"2"]})", n).text(),
            R"(JSON value of the wrong type: member "list[1]" must be an integer, not a string)");
}

// However a document fails, its bytes never reach the error text; only member
// names (and byte offsets) do.
TEST(JsonRead, ErrorsNeverQuoteValues) {
  const std::string secret = "sk_live_9f8e7d6c5b4a";
  struct Case {
    const char* name;
    std::string input;
    bool strict = false;
  };
  const Case cases[] = {
      {"text for a boolean", R"({"setupComplete":")" + secret + R"("})"},
      {"syntax error after a secret", R"({"bootId":")" + secret + R"(",)"},
      {"unterminated secret", R"({"bootId":")" + secret},
      {"secret as trailing data", R"({} ")" + secret + R"(")"},
      {"bare secret", secret},
      {"secret in an unknown member", R"({"extra":")" + secret + R"("})", true},
      {"secret in a repeated member", R"({"bootId":")" + secret + R"(","bootId":")" + secret + R"("})", true},
      {"secret-like digits out of range", R"({"config":{"n":1e99999}})"},
      {"secret in an invalid escape", R"({"bootId":"\u12)" + secret + R"("})"},
      {"control byte inside a secret", "{\"bootId\":\"" + secret + "\x01\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Saved s;
    Error err = Read(c.input, s, {.strict = c.strict});
    // Every input has to fail, otherwise the searches below would pass trivially on the text of an
    // error that is not there.
    ASSERT_TRUE(err);
    // Two separate fragments are searched for, one from the start and one from the middle, so a
    // message quoting just part of the value is caught as well.
    EXPECT_EQ(err.text().find("sk_live"), std::string::npos) << err.text();
    EXPECT_EQ(err.text().find("9f8e7d"), std::string::npos) << err.text();
  }
  Numbers n;
  // The number has 20 digits and exceeds even the unsigned 64-bit range. The message may state the
  // allowed range but must not repeat the leading digits of the input.
  Error err = Read(R"({"i64":98765432109876543210})", n);
  EXPECT_EQ(err.text().find("98765"), std::string::npos) << err.text();
}

struct Request {
  int version = 0;
  std::string id;
  RawJson params;
  std::map<std::string, bool> flags;
  std::vector<Target> targets;
  std::string hint;
};
void DescribeJson(Members& m, Request& r) {
  m.Field("version", r.version);
  m.Field("id", r.id);
  m.Field("params", r.params, kOmitEmpty);
  m.Field("flags", r.flags, kOmitEmpty);
  m.Field("targets", r.targets, kOmitEmpty);
  // The lambda receives a Members of its own for the nested object, while r is captured by
  // reference so that hint is read into and written from this same record. Inside it, names are
  // checked and reported under the "extra" path.
  m.Object("extra", [&r](Members& e) { e.Field("hint", r.hint); });
}

TEST(JsonRead, Containers) {
  Request r;
  ASSERT_FALSE(Read(R"({"version":1,"id":"a","params":{"x": [1, 2.50, "é"]},"flags":{"b":true,"a":false},
                        "targets":[{"mode":"country","countryCode":"NL"},{}],"extra":{"hint":"h"}})",
                    r, {.strict = true}));
  // Raw parameters are stored re-encoded, not as the original bytes: the spaces are gone and 2.50
  // has become 2.5.
  EXPECT_EQ(r.params.text, R"({"x":[1,2.5,"é"]})");
  EXPECT_EQ(r.flags, (std::map<std::string, bool>{{"a", false}, {"b", true}}));
  ASSERT_EQ(r.targets.size(), 2u);
  EXPECT_EQ(r.targets[0].country_code, "NL");
  EXPECT_EQ(r.targets[1].mode, "fastest");  // a fresh element gets the type's defaults
  EXPECT_EQ(r.hint, "h");
  // A null element or map value takes the type's defaults and keeps its place.
  Request nulls;
  ASSERT_FALSE(Read(R"({"flags":{"b":null,"a":true},"targets":[null,{"mode":"country"}]})", nulls));
  // A null map value starts as a value-initialized bool, so "b" is present and false rather than
  // missing.
  EXPECT_EQ(nulls.flags, (std::map<std::string, bool>{{"a", true}, {"b", false}}));
  ASSERT_EQ(nulls.targets.size(), 2u);
  EXPECT_EQ(nulls.targets[0].mode, "fastest");
  EXPECT_EQ(nulls.targets[1].mode, "country");
  EXPECT_EQ(Write(r),
            R"({"version":1,"id":"a","params":{"x":[1,2.5,"é"]},"flags":{"a":false,"b":true},)"
            R"("targets":[{"mode":"country","countryCode":"NL"},{"mode":"fastest"}],"extra":{"hint":"h"}})");

  // Reusing r is harmless because these reads are checked for their error alone. Each path shows
  // one way of nesting: a map key, an object declared in place and a list index.
  Error err = Read(R"({"flags":{"a":1}})", r);
  EXPECT_EQ(Kinds(err), "type");
  EXPECT_NE(err.text().find(R"("flags.a")"), std::string::npos) << err.text();
  err = Read(R"({"extra":{"hint":"h","more":1}})", r, {.strict = true});
  EXPECT_NE(err.text().find(R"("extra.more")"), std::string::npos) << err.text();
  err = Read(R"({"targets":[{"mode":"x"},{"mode":2}]})", r);
  EXPECT_NE(err.text().find(R"("targets[1].mode")"), std::string::npos) << err.text();
}

// Decoding from a value the caller keeps leaves that value whole.
TEST(JsonRead, DecodeKeepsTheValue) {
  const Value v = Value::parse(R"({"setupComplete":true,"config":{"wi":{"ka":"on"}}})");
  // The second pass is the real check: had the first moved raw values out of v, as Read may do
  // with its own temporary document, the configuration would be gone now.
  for (int i = 0; i < 2; ++i) {
    Saved s;
    ASSERT_FALSE(Decode(v, s, {.strict = true}));
    EXPECT_TRUE(s.setup_complete);
    EXPECT_EQ(Write(s.config), R"({"wi":{"ka":"on"}})");
  }
  Saved s;
  EXPECT_FALSE(Decode(Value(), s));  // null: defaults stay
  EXPECT_EQ(Write(s), kDefaults);
  EXPECT_TRUE(Is(Decode(Value::array(), s), ErrWrongType));
}

TEST(JsonRead, FoldCase) {
  Target t;
  // "CountryCode" and "countrycode" are different names to the parser, so both reach the record
  // and match the same member; "BE" comes later and is kept.
  ASSERT_FALSE(Read(R"({"MODE":"country","CountryCode":"FR","countrycode":"BE"})", t, {.fold_case = true}));
  EXPECT_EQ(t.mode, "country");
  EXPECT_EQ(t.country_code, "BE");  // the last matching member wins
  // Strict reading without folding compares exact names, so "MODE" is unknown. The next line shows
  // that the two options combine.
  EXPECT_TRUE(Is(Read(R"({"MODE":"x"})", t, {.strict = true}), ErrUnknownMember));
  EXPECT_FALSE(Read(R"({"MODE":"x"})", t, {.strict = true, .fold_case = true}));
}

TEST(JsonWrite, GoldenBytes) {
  Saved s;
  s.switches.kill_switch = true;
  // Protocol is not named here and stays empty, so it does not appear in the output.
  s.target = {.mode = "country", .country_code = "DE"};
  s.boot_id = "boot-counter:7";
  // Stored with "kab" first but written with "ka" first, since a name sorts ahead of a longer one
  // that it begins.
  s.config["wi"] = Value::parse(R"({"kab":true,"ka":"on"})");
  s.config["a"] = true;
  s.config["n"] = 3.0;
  // These values straddle the switch in number form: 1e20 is written with all its digits and 1e21
  // with an exponent. Negative zero loses its sign, and 123456789.0 its fraction.
  s.config["m"] = Value::array({0.1, 1e21, 1e-7, -0.0, 123456789.0, 1e20, -2.5});
  EXPECT_EQ(Write(s),
            R"({"autoConnect":true,"killSwitch":true,"appBypass":true,"setupComplete":false,)"
            R"("intent":{"mode":"country","countryCode":"DE"},"bootId":"boot-counter:7",)"
            R"("config":{"a":true,"m":[0.1,1e+21,1e-7,0,123456789,100000000000000000000,-2.5],"n":3,)"
            R"("wi":{"ka":"on","kab":true}}})");

  struct Case {
    const char* name;
    Value v;
    std::string want;
  };
  // Each invalid byte gets its own replacement character: the lone C3 followed by the cut-short E2
  // 82 gives three, and the overlong and surrogate bytes give five for five. Literals are split
  // after some hex escapes because a following b or c would be read as another hex digit. The byte
  // 7F is written as it is, while U+2028 is escaped.
  const Case cases[] = {
      {"invalid UTF-8 replaced", Value(std::string("a\xFF" "b\xC3" "\xE2\x82" "c")),
       "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "c\""},
      {"overlong and surrogate forms replaced", Value(std::string("\xC0\xAF\xED\xA0\x80")),
       "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"escapes", Value(std::string("q\"\\\n\r\t\b\f\x01\x7f\xE2\x80\xA8")),
       R"("q\"\\\n\r\t\b\f\u0001)" "\x7f" R"(\u2028")"},
      {"valid multi-byte text kept", Value("€ 𝄞 é"), "\"€ 𝄞 é\""},
      {"members in insertion order", Value::parse(R"({"b":1,"a":{"d":null,"c":[]}})"), R"({"b":1,"a":{"d":null,"c":[]}})"},
      {"integer extremes",
       Value::array({std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()}),
       "[-9223372036854775808,18446744073709551615]"},
      {"non-finite as null", Value::array({std::nan(""), std::numeric_limits<double>::infinity()}), "[null,null]"},
      {"2^53 as a whole number", Value(9007199254740992.0), "9007199254740992"},
      {"invalid name replaced", Value::object({{std::string("k\xFF"), 1}}), "{\"k\xEF\xBF\xBD\":1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Write(c.v), c.want);
  }
  // Sorting reaches the object inside the list as well as the nested one; the elements of a list
  // keep their order.
  EXPECT_EQ(Write(Value::parse(R"({"b":{"z":1,"y":2},"a":[{"d":1,"c":2}]})"), {.sort_keys = true}),
            R"({"a":[{"c":2,"d":1}],"b":{"y":2,"z":1}})");
  EXPECT_EQ(Write(RawJson{}), "null");
}

// What the writer produces reads back to the same bytes.
TEST(JsonWrite, RoundTrip) {
  Saved s;
  // The length is given because the text contains a NUL. The invalid first byte becomes a
  // three-byte replacement, so 3 bytes go out and 5 come back.
  s.boot_id = std::string("\xFF\x00x", 3);
  s.config["k"] = Value::parse(R"([1.5, -0.0, 1e300, {"x": "\u2029"}])");
  const std::string once = Write(s);
  Saved back;
  ASSERT_FALSE(Read(once, back, {.strict = true})) << once;
  // Replacement and number forms settle in the first write: the replacement character is valid
  // UTF-8 and -0.0 has already become 0, so a second pass has nothing left to change.
  EXPECT_EQ(Write(back), once);
  EXPECT_EQ(back.boot_id, std::string("\xEF\xBF\xBD\x00x", 5));
}

TEST(JsonValue, NumbersToDouble) {
  Value v = Value::parse(R"({"a":[1,-2,{"b":18446744073709551615}],"c":"3"})");
  NumbersToDouble(v);
  // The type is checked directly because the written text cannot show it: a double holding 1 is
  // also written as 1.
  EXPECT_TRUE(v["a"][0].is_number_float());
  EXPECT_TRUE(v["a"][2]["b"].is_number_float());
  EXPECT_TRUE(v["c"].is_string());
  // The largest unsigned value has no exact double and rounds to 2^64, written with the digits
  // 18446744073709552000. The text "3" is not a number and stays as it was.
  EXPECT_EQ(Write(v), R"({"a":[1,-2,{"b":18446744073709552000}],"c":"3"})");
  EXPECT_STREQ(TypeName(v), "object");
}

}  // namespace
}  // namespace norvale::json
