/*
 * Pins the envelope writer and the strict reader to exact bytes and exact failure sentences. The
 * encode tests start from base_event, a valid envelope without optional members, and change one
 * part of it, or two where the order of checks is the point. The decode tests use raw JSON from
 * stored_text or written in full, so they can hold forms the writer does not produce. Both size
 * tests pad an envelope to the bound with event_of_size. The random tests use fixed seeds, so a
 * failing run can be repeated, and they join the two halves by encoding, decoding and comparing
 * again.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "mivo/core/wire/event/event.h"

namespace mivo {
namespace {

// The third group starts with 4, the UUID version, which lies in the accepted range 1..5. The
// "version 6 event ID" case below differs from this value in that digit alone.
constexpr std::string_view kEventId = "123e4567-e89b-42d3-a456-426614174000";
constexpr std::string_view kInstallation = "ins_0123456789abcdef0123456789abcdef";
// Signed because property integers are std::int64_t and the tests need -kSafe as well. kSafe + 1
// is 2^53, far from overflowing, and converts unchanged to the unsigned sequence and version
// members.
constexpr std::int64_t kSafe = 9'007'199'254'740'991;

// Must pass every envelope check by itself, since the tests rely on a failure coming from their
// own change. Only required members are set; schema_version keeps its default of 1 and the
// optional members stay absent.
StoredEvent base_event() {
  StoredEvent e;
  e.event_id = kEventId;
  e.idempotency_key = "key-1";
  e.installation_id = kInstallation;
  e.event_name = "app_open";
  e.occurred_at = UtcInstant::from_unix_millis(1'772'352'900'250).value();  // 2026-03-01T08:15:00.250Z
  e.sequence = 7;
  return e;
}

// Names run p0, p1, p2 and so on, so they are unique and only the count can break a rule: 100
// entries pass and 101 fail.
std::vector<EventProperty> numbered_properties(std::size_t count) {
  std::vector<EventProperty> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back({.name = "p" + std::to_string(i), .value = std::int64_t{1}});
  return out;
}

// An event whose encoding is exactly `target` bytes, padded with text properties.
StoredEvent event_of_size(std::size_t target) {
  // Works by measuring, not by predicting: each round adds an empty property, encodes the whole
  // event and fills the property with what is still needed. For 32'768 the first measurement is
  // 257 bytes, leaving 32'511. Each full round then uses 1'011 bytes (1'000 of text and 11 for the
  // next empty property), so after 32 full rounds the 33rd property takes the last 159.
  StoredEvent e = base_event();
  for (std::size_t i = 0;; ++i) {
    std::string name = std::to_string(i);
    // Padding to four digits keeps every name five bytes long, so each added property costs the
    // same number of bytes.
    name.insert(0, 4 - name.size(), '0');
    e.properties.push_back({.name = "p" + name, .value = std::string()});
    const std::size_t size = event_encode(e).value().size();
    const std::size_t room = target - size;
    // Each 'x' is written as one byte without escaping, so adding room letters grows the encoding
    // by exactly room. The limit of 1000 keeps every value under the 1'024-byte bound for property
    // text.
    if (room <= 1000) {
      e.properties.back().value = std::string(room, 'x');
      return e;
    }
    e.properties.back().value = std::string(1000, 'x');
  }
}

// Sets every optional member, so the expected text fixes the full member order, with properties
// standing before customer_user_id. It also covers each kind of property value: escaped text, a
// negative integer, a float in exponent form, a boolean and null.
TEST(EventEncode, Golden) {
  StoredEvent e = base_event();
  e.session_id = "session-a";
  e.properties = {
      {.name = "plan", .value = std::string("pro \"annual\"\n")},
      {.name = "count", .value = std::int64_t{-3}},
      {.name = "ratio", .value = 10000000.0},
      {.name = "ok", .value = true},
      {.name = "none", .value = nullptr},
  };
  e.customer_user_id = "user-9";
  e.event_type = "custom";
  e.session_index = 4;
  e.app_version = "1.2.3";
  e.os_version = "10.0.22631";
  e.sdk_version = "1.0.0";
  e.platform_version = "windows";
  e.policy_version = 1;
  e.config_version = 12;
  EXPECT_EQ(event_encode(e).value(),
            R"({"schema_version":1,"event_id":"123e4567-e89b-42d3-a456-426614174000","idempotency_key":"key-1",)"
            R"("installation_id":"ins_0123456789abcdef0123456789abcdef","event_name":"app_open",)"
            R"("occurred_at":"2026-03-01T08:15:00.250Z","sequence":7,"session_id":"session-a",)"
            R"("properties":{"plan":"pro \"annual\"\n","count":-3,"ratio":1.0E7,"ok":true,"none":null},)"
            R"("customer_user_id":"user-9","event_type":"custom","session_index":4,"app_version":"1.2.3",)"
            R"("os_version":"10.0.22631","sdk_version":"1.0.0","platform_version":"windows",)"
            R"("policy_version":1,"config_version":12})");
}

// Absent optional members leave no trace, not even null, while an empty property list is still
// written as {}. The time is a whole second here, so the fraction seen as .250 in the golden text
// disappears entirely.
TEST(EventEncode, MinimalLeavesOptionalMembersOut) {
  StoredEvent e = base_event();
  e.occurred_at = UtcInstant::from_unix_millis(1'772'352'900'000).value();
  EXPECT_EQ(event_encode(e).value(),
            R"({"schema_version":1,"event_id":"123e4567-e89b-42d3-a456-426614174000","idempotency_key":"key-1",)"
            R"("installation_id":"ins_0123456789abcdef0123456789abcdef","event_name":"app_open",)"
            R"("occurred_at":"2026-03-01T08:15:00Z","sequence":7,"properties":{}})");
}

// Each case changes a fresh valid event and compares the failure sentence. An accepted event has
// to give an empty text, which is why a case without want means success.
TEST(EventEncode, Checks) {
  struct Case {
    std::string name;
    std::function<void(StoredEvent&)> change;
    std::string_view want;  // empty: accepted
  };
  const std::string k1025(1025, 'v');
  // Limits are tested from both sides where it matters, such as keys of 128 and 129 bytes. The
  // reserved word counts as a prefix: "_system.start" and the property name "_systemx" fail, while
  // "_syste" and "x_system" pass. An empty session ID is accepted, unlike an empty idempotency key
  // or customer user ID.
  const Case cases[] = {
      {.name = "empty idempotency key", .change = [](StoredEvent& e) { e.idempotency_key = ""; },
       .want = "idempotency key must be 1..128 UTF-8 bytes without NUL"},
      {.name = "idempotency key 128", .change = [](StoredEvent& e) { e.idempotency_key = std::string(128, 'k'); }},
      {.name = "idempotency key 129", .change = [](StoredEvent& e) { e.idempotency_key = std::string(129, 'k'); },
       .want = "idempotency key must be 1..128 UTF-8 bytes without NUL"},
      {.name = "idempotency key NUL", .change = [](StoredEvent& e) { e.idempotency_key = std::string("a\0b", 3); },
       .want = "idempotency key must be 1..128 UTF-8 bytes without NUL"},
      {.name = "idempotency key not UTF-8", .change = [](StoredEvent& e) { e.idempotency_key = "\xff"; },
       .want = "idempotency key must be 1..128 UTF-8 bytes without NUL"},
      {.name = "empty customer user", .change = [](StoredEvent& e) { e.customer_user_id = ""; },
       .want = "customer user ID must be 1..256 UTF-8 bytes without NUL"},
      {.name = "customer user 257", .change = [](StoredEvent& e) { e.customer_user_id = std::string(257, 'u'); },
       .want = "customer user ID must be 1..256 UTF-8 bytes without NUL"},
      {.name = "name _system", .change = [](StoredEvent& e) { e.event_name = "_system"; },
       .want = "event name is invalid, reserved, or exceeds 64 UTF-8 bytes"},
      {.name = "name _system.start", .change = [](StoredEvent& e) { e.event_name = "_system.start"; },
       .want = "event name is invalid, reserved, or exceeds 64 UTF-8 bytes"},
      {.name = "name _syste", .change = [](StoredEvent& e) { e.event_name = "_syste"; }},
      {.name = "name with _system inside", .change = [](StoredEvent& e) { e.event_name = "x_system"; }},
      {.name = "name 65 bytes", .change = [](StoredEvent& e) { e.event_name = std::string(65, 'n'); },
       .want = "event name is invalid, reserved, or exceeds 64 UTF-8 bytes"},
      {.name = "name with edge space", .change = [](StoredEvent& e) { e.event_name = "open "; },
       .want = "event name is invalid, reserved, or exceeds 64 UTF-8 bytes"},
      {.name = "type reserved", .change = [](StoredEvent& e) { e.event_type = "_system"; },
       .want = "event type is invalid, reserved, or exceeds 64 UTF-8 bytes"},
      {.name = "sequence 2^53-1", .change = [](StoredEvent& e) { e.sequence = kSafe; }},
      {.name = "sequence 2^53", .change = [](StoredEvent& e) { e.sequence = kSafe + 1; },
       .want = "sequence must be a JavaScript-safe integer"},
      {.name = "empty session", .change = [](StoredEvent& e) { e.session_id = ""; }},
      {.name = "session 129", .change = [](StoredEvent& e) { e.session_id = std::string(129, 's'); },
       .want = "session ID exceeds 128 UTF-8 bytes or contains NUL"},
      {.name = "session index 2^53", .change = [](StoredEvent& e) { e.session_index = kSafe + 1; },
       .want = "session index must be a JavaScript-safe integer"},
      {.name = "platform version empty", .change = [](StoredEvent& e) { e.platform_version = ""; },
       .want = "versions must be clean UTF-8 within 1..64 bytes"},
      {.name = "policy version 0", .change = [](StoredEvent& e) { e.policy_version = 0; },
       .want = "policy and config versions must be positive JavaScript-safe integers"},
      {.name = "config version 2^53", .change = [](StoredEvent& e) { e.config_version = kSafe + 1; },
       .want = "policy and config versions must be positive JavaScript-safe integers"},
      {.name = "100 properties", .change = [](StoredEvent& e) { e.properties = numbered_properties(100); }},
      {.name = "101 properties before names",
       .change =
           [](StoredEvent& e) {
             // Breaks two rules at once, the count and a reserved name. The expected sentence is
             // the one about the count, so the count must be checked before any name is looked at.
             e.properties = numbered_properties(101);
             e.properties[0].name = "_system";
           },
       .want = "at most 100 properties are allowed"},
      {.name = "property name reserved",
       .change = [](StoredEvent& e) { e.properties = {{.name = "_systemx", .value = nullptr}}; },
       .want = "property name is invalid, reserved, or exceeds 64 UTF-8 bytes"},
      {.name = "property names repeated",
       .change =
           [](StoredEvent& e) {
             // The third entry repeats "a" and also carries 1025 bytes of text, one over the
             // limit. Expecting the uniqueness failure fixes that an entry's name is compared with
             // earlier ones before its value is checked.
             e.properties = {{.name = "a", .value = nullptr},
                             {.name = "b", .value = std::int64_t{1}},
                             {.name = "a", .value = std::string(1025, 'x')}};
           },
       .want = "property names must be unique"},
      {.name = "text 1024",
       .change = [](StoredEvent& e) { e.properties = {{.name = "t", .value = std::string(1024, 'x')}}; }},
      {.name = "text 1025",
       .change = [](StoredEvent& e) { e.properties = {{.name = "t", .value = std::string(1025, 'x')}}; },
       .want = "property value is invalid"},
      {.name = "text NUL",
       .change = [](StoredEvent& e) { e.properties = {{.name = "t", .value = std::string("\0", 1)}}; },
       .want = "property value is invalid"},
      {.name = "integer 2^53-1", .change = [](StoredEvent& e) { e.properties = {{.name = "i", .value = kSafe}}; }},
      {.name = "integer -(2^53-1)", .change = [](StoredEvent& e) { e.properties = {{.name = "i", .value = -kSafe}}; }},
      {.name = "integer 2^53",
       .change = [](StoredEvent& e) { e.properties = {{.name = "i", .value = kSafe + 1}}; },
       .want = "property value is invalid"},
      {.name = "integer -2^53",
       .change = [](StoredEvent& e) { e.properties = {{.name = "i", .value = -kSafe - 1}}; },
       .want = "property value is invalid"},
      {.name = "float NaN",
       .change =
           [](StoredEvent& e) {
             // JSON has no way to write NaN or an infinity, so both have to be refused before any
             // bytes are produced.
             e.properties = {{.name = "f", .value = std::numeric_limits<double>::quiet_NaN()}};
           },
       .want = "property value is invalid"},
      {.name = "float infinite",
       .change =
           [](StoredEvent& e) {
             e.properties = {{.name = "f", .value = -std::numeric_limits<double>::infinity()}};
           },
       .want = "property value is invalid"},
      {.name = "order: key before name",
       .change =
           [](StoredEvent& e) {
             // Both members are invalid, and the key's sentence must win because the first failure
             // is the one returned.
             e.idempotency_key = "";
             e.event_name = "_system";
           },
       .want = "idempotency key must be 1..128 UTF-8 bytes without NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case, so that one change cannot leak into the next.
    StoredEvent e = base_event();
    c.change(e);
    const Checked<std::string> got = event_encode(e);
    EXPECT_EQ(failure_text(got), c.want);
  }
}

// Tests the bound from both sides with a difference of one byte. The last property grows from 159
// to 160 letters, well within its own limit, so only the total size can cause the failure.
TEST(EventEncode, SizeBound) {
  const StoredEvent at_bound = event_of_size(32'768);
  EXPECT_EQ(event_encode(at_bound).value().size(), 32'768u);
  StoredEvent over = at_bound;
  std::get<std::string>(over.properties.back().value).push_back('x');
  EXPECT_EQ(failure_text(event_encode(over)), "event exceeds 32 KiB");
}

TEST(EventFloat, Format) {
  struct Case {
    double value;
    std::string_view want;
  };
  // Plain notation covers magnitudes from 0.001 up to, but not including, 10'000'000; outside that
  // range the exponent form is used, so 9999999.0 stays plain and 10000000.0 becomes 1.0E7. At
  // least one digit always follows the point. The stored double for 1e-323 is about 9.88e-324,
  // which two digits express more closely as 9.9E-324 than as 1.0E-323.
  const Case cases[] = {
      {.value = 0.0, .want = "0.0"},
      {.value = -0.0, .want = "-0.0"},
      {.value = 10000000.0, .want = "1.0E7"},
      {.value = 9999999.0, .want = "9999999.0"},
      {.value = 0.001, .want = "0.001"},
      {.value = 0.0001, .want = "1.0E-4"},
      {.value = 100.0, .want = "100.0"},
      {.value = -2.5, .want = "-2.5"},
      {.value = 7.0, .want = "7.0"},
      {.value = 1234.5, .want = "1234.5"},
      {.value = 0.00125, .want = "0.00125"},
      {.value = 1.5e-7, .want = "1.5E-7"},
      {.value = 1.23456789e7, .want = "1.23456789E7"},
      {.value = 4.9e-324, .want = "4.9E-324"},
      {.value = 1e-323, .want = "9.9E-324"},
      {.value = 1.7976931348623157e308, .want = "1.7976931348623157E308"},
      {.value = 1e21, .want = "1.0E21"},
      {.value = 0.1, .want = "0.1"},
      {.value = 2.2250738585072014e-308, .want = "2.2250738585072014E-308"},
      {.value = 123456.789, .want = "123456.789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(event_format_float(c.value), c.want);
  }
}

TEST(EventFloat, ReadsBackOverRandomDoubles) {
  std::mt19937_64 rng(31);
  for (int i = 0; i < 200'000; ++i) {
    std::uint64_t bits = rng();
    // The mask clears the eleven exponent bits and keeps sign and fraction. Purely random bits
    // would give a zero exponent only about once in 2'048 draws, too seldom to test subnormals
    // well.
    if (i % 4 == 0) bits &= 0x800F'FFFF'FFFF'FFFFull;  // subnormals and zeros
    const double v = std::bit_cast<double>(bits);
    // Skips infinities and NaN, because event_format_float requires a finite value.
    if (!std::isfinite(v)) continue;
    const std::string text = event_format_float(v);
    const double back = std::strtod(text.c_str(), nullptr);
    // Compares bits instead of values, since 0.0 == -0.0 would hide a lost sign.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), bits) << text;
  }
}

// Holds the six required members and leaves out schema_version and properties, which the reader
// fills with defaults. The members text goes in just before the closing brace, so it must be empty
// or start with a comma, as in ,"extra":1.
std::string stored_text(std::string_view members) {
  return std::string(R"({"event_id":"123e4567-e89b-42d3-a456-426614174000","idempotency_key":"k",)"
                     R"("installation_id":"ins_0123456789abcdef0123456789abcdef","event_name":"n",)"
                     R"("occurred_at":"2026-03-01T08:15:00Z","sequence":0)") +
         std::string(members) + "}";
}

// Walks through the reader's stages from the outside in: size, UTF-8, JSON syntax, member names
// and types, schema version, and finally the checks on the values. A case with an empty want must
// be accepted.
TEST(EventDecode, Steps) {
  struct Case {
    std::string name;
    std::string payload;
    std::string_view want;  // empty: accepted
  };
  // The 32769-byte case is padded with trailing spaces, which the white space case shows to be
  // acceptable, so only the size can be at fault. The duplicate case repeats "sequence" with
  // another value, and the reader refuses it where keeping either value would be a silent choice.
  // Wrong types, unknown members and missing members all share one schema sentence.
  const Case cases[] = {
      {.name = "minimal", .payload = stored_text("")},
      {.name = "one byte", .payload = "{", .want = "event payload size is invalid"},
      {.name = "32769 bytes", .payload = stored_text("") + std::string(32'769 - stored_text("").size(), ' '),
       .want = "event payload size is invalid"},
      {.name = "not UTF-8", .payload = "{\"\xc3\"}", .want = "JSON is not UTF-8"},
      {.name = "syntax", .payload = "{\"a\":}", .want = "invalid JSON value"},
      {.name = "duplicate member", .payload = stored_text(R"(,"sequence":1)"),
       .want = "duplicate JSON object member"},
      {.name = "second value", .payload = stored_text("") + " {}", .want = "trailing JSON content"},
      {.name = "trailing white space", .payload = " \n" + stored_text("") + " \r\n\t"},
      {.name = "unknown member", .payload = stored_text(R"(,"extra":1)"), .want = "JSON does not match its schema"},
      {.name = "negative sequence", .payload = R"({"sequence":-1})", .want = "JSON does not match its schema"},
      {.name = "fractional index", .payload = stored_text(R"(,"session_index":1.5)"),
       .want = "JSON does not match its schema"},
      {.name = "string where integer", .payload = stored_text(R"(,"policy_version":"1")"),
       .want = "JSON does not match its schema"},
      {.name = "nested property", .payload = stored_text(R"(,"properties":{"a":[1]})"),
       .want = "JSON does not match its schema"},
      {.name = "missing event name",
       .payload = R"({"event_id":"123e4567-e89b-42d3-a456-426614174000","idempotency_key":"k",)"
                  R"("installation_id":"ins_0123456789abcdef0123456789abcdef",)"
                  R"("occurred_at":"2026-03-01T08:15:00Z","sequence":0})",
       .want = "JSON does not match its schema"},
      {.name = "not an object", .payload = "[]", .want = "JSON does not match its schema"},
      {.name = "schema 2", .payload = stored_text(R"(,"schema_version":2)"), .want = "event schema is unsupported"},
      {.name = "schema 1", .payload = stored_text(R"(,"schema_version":1)")},
      {.name = "uppercase event ID",
       .payload = R"({"event_id":"123E4567-E89B-42D3-A456-426614174000","idempotency_key":"k",)"
                  R"("installation_id":"ins_0123456789abcdef0123456789abcdef","event_name":"n",)"
                  R"("occurred_at":"2026-03-01T08:15:00Z","sequence":0})",
       .want = "event ID must be a canonical lowercase UUID"},
      {.name = "version 6 event ID",
       .payload = R"({"event_id":"123e4567-e89b-62d3-a456-426614174000","idempotency_key":"k",)"
                  R"("installation_id":"ins_0123456789abcdef0123456789abcdef","event_name":"n",)"
                  R"("occurred_at":"2026-03-01T08:15:00Z","sequence":0})",
       .want = "event ID UUID version must be 1..5"},
      {.name = "bad installation",
       .payload = R"({"event_id":"123e4567-e89b-42d3-a456-426614174000","idempotency_key":"k",)"
                  R"("installation_id":"ins_0123","event_name":"n",)"
                  R"("occurred_at":"2026-03-01T08:15:00Z","sequence":0})",
       .want = "installation ID must be ins_ and 32 lowercase hex digits"},
      {.name = "non-canonical time",
       .payload = R"({"event_id":"123e4567-e89b-42d3-a456-426614174000","idempotency_key":"k",)"
                  R"("installation_id":"ins_0123456789abcdef0123456789abcdef","event_name":"n",)"
                  R"("occurred_at":"2026-03-01T08:15:00.000Z","sequence":0})",
       .want = "timestamp is not canonical UTC"},
      {.name = "sequence 2^53", .payload = R"({"event_id":"123e4567-e89b-42d3-a456-426614174000","idempotency_key":"k",)"
                                           R"("installation_id":"ins_0123456789abcdef0123456789abcdef","event_name":"n",)"
                                           R"("occurred_at":"2026-03-01T08:15:00Z","sequence":9007199254740992})",
       .want = "sequence must be a JavaScript-safe integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_text(event_decode_stored(c.payload)), c.want);
  }
}

// Stored bytes may be valid without being canonical. Here null stands for an absent optional
// member, the missing schema_version becomes 1, and 1.50 is rewritten as 1.5, so canonical differs
// from the input.
TEST(EventDecode, NullsAndDefaults) {
  const Checked<DecodedEvent> d =
      event_decode_stored(stored_text(R"(,"session_id":null,"properties":{"b":2,"a":1.50},"config_version":null)"));
  // Stops the test on failure, because the lines below read through d and have no value to read
  // otherwise.
  ASSERT_TRUE(d.ok()) << failure_text(d);
  EXPECT_FALSE(d->event.session_id.has_value());
  EXPECT_FALSE(d->event.config_version.has_value());
  EXPECT_EQ(d->event.schema_version, 1);
  ASSERT_EQ(d->event.properties.size(), 2u);
  // "b" was stored before "a" and must stay first: property order is kept, not sorted.
  EXPECT_EQ(d->event.properties[0].name, "b");
  EXPECT_EQ(d->canonical, std::string(R"({"schema_version":1,"event_id":"123e4567-e89b-42d3-a456-426614174000",)"
                                      R"("idempotency_key":"k","installation_id":"ins_0123456789abcdef0123456789abcdef",)"
                                      R"("event_name":"n","occurred_at":"2026-03-01T08:15:00Z","sequence":0,)"
                                      R"("properties":{"b":2,"a":1.5}})"));
}

// The reader's limit must include the largest envelope the writer can produce, or an event could
// be stored and then refused on reading.
TEST(EventDecode, AcceptsAtSizeBound) {
  const std::string bytes = event_encode(event_of_size(32'768)).value();
  const Checked<DecodedEvent> d = event_decode_stored(bytes);
  ASSERT_TRUE(d.ok()) << failure_text(d);
  EXPECT_EQ(d->canonical, bytes);
}

// Random envelopes: encode, decode and re-encode give identical bytes.
TEST(EventRoundTrip, RandomEnvelopes) {
  std::mt19937_64 rng(3101);
  // Gives 0 to n - 1, so n must not be zero.
  const auto pick = [&](std::uint64_t n) { return rng() % n; };
  // Strings instead of characters, because some pieces are two to four bytes of UTF-8 and must
  // stay whole. The order matters: clean draws from the first six only, while the later ones add
  // spaces, quotes, control characters and multi-byte text.
  const std::string alphabet[] = {"a", "Z", "0", "_", "-", ".", " ", "\"", "\\", "\n", "\x01", "\xc3\xa9", "\xe2\x82\xac",
                                  "\xf0\x9f\x98\x80", "/", "\x7f"};
  // Here max counts pieces, not bytes, and the result may be empty. Members that must not be empty
  // therefore get a fixed first letter, such as "k" or "u".
  const auto text = [&](std::size_t max) {
    std::string s;
    const std::size_t n = pick(max + 1);
    for (std::size_t i = 0; i < n; ++i) s += alphabet[pick(std::size(alphabet))];
    return s;
  };
  // Makes text fit for names and versions: a leading "c" keeps it from starting with the reserved
  // word, and "e" closes it. The length is 2 to max + 1 bytes, so clean(10) gives at most 11.
  const auto clean = [&](std::size_t max) {
    std::string s = "c";
    const std::size_t n = pick(max);
    for (std::size_t i = 0; i < n; ++i) s += alphabet[pick(6)];
    return s + "e";
  };
  // Ranges from 1 to kSafe, matching policy and config versions, which must be positive. The
  // session index may be zero, so it uses safe() - 1.
  const auto safe = [&]() { return pick(static_cast<std::uint64_t>(kSafe)) + 1; };
  for (int round = 0; round < 2'000; ++round) {
    StoredEvent e = base_event();
    e.idempotency_key = "k" + text(40);
    e.event_name = clean(30);
    e.occurred_at = UtcInstant::make(static_cast<std::int64_t>(pick(253'402'300'799)),
                                     static_cast<std::uint32_t>(pick(1'000'000'000)))
                        .value();
    e.sequence = pick(static_cast<std::uint64_t>(kSafe) + 1);
    if (pick(2)) e.session_id = text(30);
    if (pick(2)) e.customer_user_id = "u" + text(30);
    if (pick(2)) e.event_type = clean(20);
    if (pick(2)) e.session_index = safe() - 1;
    if (pick(2)) e.app_version = clean(10);
    if (pick(2)) e.os_version = clean(10);
    if (pick(2)) e.sdk_version = clean(10);
    if (pick(2)) e.platform_version = clean(10);
    if (pick(2)) e.policy_version = safe();
    if (pick(2)) e.config_version = safe();
    const std::size_t properties = pick(12);
    for (std::size_t i = 0; i < properties; ++i) {
      // The letter "e" is not among the pieces clean draws from, so it occurs once, right before
      // the number. Names with different i therefore cannot be equal, and the uniqueness check
      // cannot fail by chance.
      EventProperty p{.name = clean(8) + std::to_string(i), .value = nullptr};
      switch (pick(5)) {
        case 0: p.value = text(40); break;
        // Draws from 0 to 2 * kSafe and shifts down by kSafe, which covers the whole accepted
        // range from -kSafe to kSafe.
        case 1: p.value = static_cast<std::int64_t>(pick(2 * static_cast<std::uint64_t>(kSafe) + 1)) - kSafe; break;
        case 2: {
          double d = std::bit_cast<double>(rng());
          // Random bits can form an infinity or NaN, which event_encode refuses, so these are
          // replaced by a plain fraction.
          if (!std::isfinite(d)) d = 0.5;
          p.value = d;
          break;
        }
        case 3: p.value = pick(2) == 1; break;
        // The remaining draw, 4, keeps the nullptr set above, so null values are tested too.
        default: break;
      }
      e.properties.push_back(std::move(p));
    }
    SCOPED_TRACE(round);
    const Checked<std::string> bytes = event_encode(e);
    ASSERT_TRUE(bytes.ok()) << failure_text(bytes);
    const Checked<DecodedEvent> d = event_decode_stored(*bytes);
    ASSERT_TRUE(d.ok()) << failure_text(d) << "\n" << *bytes;
    // Both comparisons are needed: the bytes catch differences that equality misses, such as the
    // sign of a zero, and the envelope comparison shows that nothing was lost between writing and
    // reading.
    EXPECT_EQ(d->canonical, *bytes);
    EXPECT_TRUE(d->event == e);
  }
}

// Checks the first number, the last and one between, which shifts if an earlier member is added or
// removed. Names are matched with case, so "Sequence" is unknown.
TEST(EventFields, Names) {
  EXPECT_EQ(event_field_from_name("schema_version").value(), 0u);
  EXPECT_EQ(event_field_from_name("properties").value(), 8u);
  EXPECT_EQ(event_field_from_name("config_version").value(), 17u);
  EXPECT_FALSE(event_field_from_name("Sequence").ok());
}

}  // namespace
}  // namespace mivo
