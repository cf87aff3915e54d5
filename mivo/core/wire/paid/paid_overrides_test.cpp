/*
 * Checks which debug overrides are accepted and which failure sentence a refused one gives. One
 * test covers the lookup address alone, through canonical_lookup_address. Another sends whole JSON
 * documents through paid_check_overrides, and the last looks at the values in the checked result.
 * The device signal cases start from one valid text, kSignals, and signals_with changes a single
 * piece of it, so a refusal can be traced to that piece.
 */
#include <gtest/gtest.h>

#include <string>

#include "mivo/core/wire/paid/paid_overrides.h"

namespace mivo {
namespace {

TEST(PaidOverrides, LookupAddress) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;  // empty: refused
  };
  // Different spellings of one address must end in the same text: in "::FFFF:c000:0201" the last
  // four bytes are c0, 00, 02 and 01, which gives 192.0.2.1. The 45-byte case is six groups of
  // five characters plus a 15-character IPv4 part, the longest input allowed; one added space
  // makes 46 and is refused. Brackets, ports, zones, host names and IPv4 with a leading zero or
  // three parts are refused too.
  const Case cases[] = {
      {.name = "IPv4", .input = "192.0.2.1", .want = "192.0.2.1"},
      {.name = "mapped", .input = "::ffff:192.0.2.1", .want = "192.0.2.1"},
      {.name = "mapped hex form", .input = "::FFFF:c000:0201", .want = "192.0.2.1"},
      {.name = "upper-case hex", .input = "2001:DB8::ABCD", .want = "2001:db8::abcd"},
      {.name = "IPv6 leading zeros", .input = "2001:0db8:0000:0000:0000:0000:0000:0001", .want = "2001:db8::1"},
      {.name = "IPv4 leading zero", .input = "192.0.2.01", .want = ""},
      {.name = "brackets", .input = "[2001:db8::1]", .want = ""},
      {.name = "IPv4 port", .input = "192.0.2.1:80", .want = ""},
      {.name = "IPv6 port", .input = "[2001:db8::1]:443", .want = ""},
      {.name = "zone", .input = "fe80::1%eth0", .want = ""},
      {.name = "host name", .input = "example.com", .want = ""},
      {.name = "empty", .input = "", .want = ""},
      {.name = "45 bytes", .input = "0000:0000:0000:0000:0000:ffff:192.168.100.200", .want = "192.168.100.200"},
      {.name = "46 bytes", .input = "0000:0000:0000:0000:0000:ffff:192.168.100.200 ", .want = ""},
      {.name = "short IPv4", .input = "1.2.3", .want = ""},
  };
  for (const Case& c : cases) {
    const Checked<std::string> got = canonical_lookup_address(c.input);
    if (c.want.empty()) {
      EXPECT_EQ(failure_text(got), "overriding lookup address must be an IPv4 or IPv6 literal") << c.name;
    } else {
      // The next line dereferences the result, so a failure here has to end the test.
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

// Valid as it stands. Its members are in wire order, which the array form of the signals in the
// table below follows as well.
const std::string kSignals =
    R"({"schema_version":1,"os":{"build":19045,"ubr":null,"product_type":"workstation","product_info":null,"edition_id":"Professional","server_core":false},"session":{"host_kind":"service","remote_session":true,"protocol":"rdp"},"tpm":{"present":false,"version":null,"manufacturer_id":null},"locale":{"region":"US","region_scope":"user","time_zone":"UTC"}})";

// Replaces the first place where from occurs. The text must occur in kSignals: otherwise find
// gives npos and replace throws std::out_of_range, so changes to kSignals have to keep the pieces
// that the cases look for.
std::string signals_with(std::string_view from, std::string_view to) {
  std::string s = kSignals;
  s.replace(s.find(from), from.size(), to);
  return s;
}

TEST(PaidOverrides, Check) {
  struct Case {
    std::string name;
    std::string input;
    std::string_view want;
  };
  // An empty want means accepted. Shape and range fail with different sentences: a missing build,
  // an unknown member or a non-hex vendor ID does not match the schema, while build 9600, schema
  // version 2 or a 65-character edition reads well and is then out of bounds. The array form may
  // be shorter than four, so [] gets as far as "name no override", but five entries are refused.
  // In "signals first" both members are bad, and the signals are reported because they are checked
  // before the address.
  const Case cases[] = {
      {.name = "route gate only", .input = R"({"route_gate":"vpn"})", .want = ""},
      {.name = "empty object", .input = "{}", .want = "paid evidence overrides name no override"},
      {.name = "all null", .input = R"({"device_signals":null,"route_gate":null,"tpm_attestation":null,"lookup_address":null})",
       .want = "paid evidence overrides name no override"},
      {.name = "fifth member", .input = R"({"route_gate":"vpn","x":1})", .want = "paid evidence overrides do not match their schema"},
      {.name = "VPN", .input = R"({"route_gate":"VPN"})", .want = "paid evidence overrides do not match their schema"},
      {.name = "a number", .input = "5", .want = "paid evidence overrides do not match their schema"},
      {.name = "array of four", .input = R"([null,"direct","local_test_virtual","10.0.0.1"])", .want = ""},
      {.name = "array of five", .input = R"([null,"direct",null,null,null])", .want = "paid evidence overrides do not match their schema"},
      {.name = "empty array", .input = "[]", .want = "paid evidence overrides name no override"},
      {.name = "tpm object form", .input = R"({"tpm_attestation":{"local_test_ek_missing":null}})", .want = ""},
      {.name = "signals", .input = "{\"device_signals\":" + kSignals + "}", .want = ""},
      {.name = "signals array form", .input = R"({"device_signals":[1,[19045,null,"server",null,null,true],["interactive",false,"none"],[true,"1.2","0000ABCD"],[null,"user",null]]})", .want = ""},
      {.name = "signals build 9600", .input = "{\"device_signals\":" + signals_with("19045", "9600") + "}",
       .want = "overriding device signals are out of bounds"},
      {.name = "signals schema 2", .input = "{\"device_signals\":" + signals_with("\"schema_version\":1", "\"schema_version\":2") + "}",
       .want = "overriding device signals are out of bounds"},
      {.name = "edition leading space", .input = "{\"device_signals\":" + signals_with("\"Professional\"", "\" Pro\"") + "}",
       .want = "overriding device signals are out of bounds"},
      {.name = "edition backslash", .input = "{\"device_signals\":" + signals_with("\"Professional\"", R"("a\\b")") + "}",
       .want = "overriding device signals are out of bounds"},
      {.name = "edition non-ASCII", .input = "{\"device_signals\":" + signals_with("\"Professional\"", "\"\u00E9\"") + "}",
       .want = "overriding device signals are out of bounds"},
      {.name = "edition 65", .input = "{\"device_signals\":" + signals_with("\"Professional\"", "\"" + std::string(65, 'e') + "\"") + "}",
       .want = "overriding device signals are out of bounds"},
      {.name = "region us", .input = "{\"device_signals\":" + signals_with("\"US\"", "\"us\"") + "}",
       .want = "overriding device signals are out of bounds"},
      {.name = "ubr beyond", .input = "{\"device_signals\":" + signals_with("\"ubr\":null", "\"ubr\":2147483648") + "}",
       .want = "overriding device signals are out of bounds"},
      {.name = "os without build", .input = "{\"device_signals\":" + signals_with("\"build\":19045,", "") + "}",
       .want = "overriding device signals do not match their schema"},
      {.name = "signals unknown member", .input = "{\"device_signals\":" + signals_with("\"schema_version\":1", "\"schema_version\":1,\"x\":0") + "}",
       .want = "overriding device signals do not match their schema"},
      {.name = "signals bad vendor", .input = "{\"device_signals\":" + signals_with("\"manufacturer_id\":null", "\"manufacturer_id\":\"0000abcz\"") + "}",
       .want = "overriding device signals do not match their schema"},
      {.name = "signals first", .input = "{\"device_signals\":5,\"lookup_address\":\"x\"}",
       .want = "overriding device signals do not match their schema"},
      {.name = "bad address", .input = R"({"lookup_address":"[::1]"})", .want = "overriding lookup address must be an IPv4 or IPv6 literal"},
      {.name = "empty address", .input = R"({"lookup_address":""})", .want = "overriding lookup address must be an IPv4 or IPv6 literal"},
  };
  for (const Case& c : cases) {
    // The input must parse, so that a failure below comes from the overrides check and not from
    // broken JSON in the table.
    const std::optional<JsonValue> v = json_parse_value(c.input);
    ASSERT_TRUE(v.has_value()) << c.name;
    // failure_text gives an empty string for a successful result, so one comparison serves
    // accepted and refused cases.
    EXPECT_EQ(failure_text(paid_check_overrides(*v)), c.want) << c.name;
  }
}

// Acceptance alone does not show what was stored, so this reads the fields back. The route gate
// arrives in its object form and the address as mapped IPv6, which must be held as plain 10.1.2.3.
TEST(PaidOverrides, CheckedForm) {
  const Checked<PaidOverrides> o = paid_check_overrides(*json_parse_value(
      R"({"route_gate":{"vpn":null},"lookup_address":"::ffff:10.1.2.3","device_signals":)" + kSignals + "}"));
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->route_gate, RouteGate::vpn);
  EXPECT_EQ(o->lookup_address, "10.1.2.3");
  // An override that was not given stays empty instead of taking a default, so callers can tell it
  // was not asked for.
  EXPECT_FALSE(o->tpm_attestation.has_value());
  ASSERT_TRUE(o->device_signals.has_value());
  // These two values differ from the defaults, unknown and null, so they show that the signals
  // from the input reached the result.
  EXPECT_EQ(o->device_signals->session.protocol, SessionProtocol::rdp);
  EXPECT_EQ(o->device_signals->os.edition_id, "Professional");
}

}  // namespace
}  // namespace mivo
