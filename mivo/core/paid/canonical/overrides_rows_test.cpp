// The debug overrides as the evidence relies on them: the check's five messages
// in their order, one address parser for the overrides and the evidence, and
// the keep-or-discard outcome outside development.
#include <gtest/gtest.h>

#include <string>

#include "mivo/core/config/paid_inputs.h"
#include "mivo/core/json/json_value.h"
#include "mivo/core/paid/canonical/canonical.h"
#include "mivo/core/wire/paid/paid_overrides.h"

namespace mivo {
namespace {

constexpr std::string_view kSchema = "paid evidence overrides do not match their schema";
constexpr std::string_view kSignalsSchema = "overriding device signals do not match their schema";
constexpr std::string_view kSignalsBounds = "overriding device signals are out of bounds";
constexpr std::string_view kAddress = "overriding lookup address must be an IPv4 or IPv6 literal";
constexpr std::string_view kNone = "paid evidence overrides name no override";

const std::string kSignals =
    R"({"schema_version":1,"os":{"build":19045,"ubr":null,"product_type":"workstation","product_info":null,"edition_id":null,"server_core":false},"session":{"host_kind":"interactive","remote_session":false,"protocol":"console"},"tpm":{"present":true,"version":"2.0","manufacturer_id":"49465800"},"locale":{"region":"DE","region_scope":"user","time_zone":"W. Europe Standard Time"}})";
const std::string kSignalsOutOfBounds = [] {
  std::string s = kSignals;
  s.replace(s.find("19045"), 5, "9600");
  return s;
}();

std::string check_text(const std::string& json) {
  const std::optional<JsonValue> v = json_parse_value(json);
  if (!v) return "unparsed";
  return std::string(failure_text(paid_check_overrides(*v)));
}

// Each row breaks two steps; the earlier step's message is the one given.
TEST(EvidenceOverrides, MessagesInOrder) {
  struct Case {
    std::string name;
    std::string input;
    std::string_view want;
  };
  const Case cases[] = {
      {"schema before signals", R"({"device_signals":5,"extra":1})", kSchema},
      {"schema before address", R"({"lookup_address":"x","route_gate":"tunnel"})", kSchema},
      {"array of five before signals", R"([5,null,null,"x",null])", kSchema},
      {"signals schema before address", R"({"device_signals":{"schema_version":1},"lookup_address":"x"})", kSignalsSchema},
      {"signals bounds before address", "{\"device_signals\":" + kSignalsOutOfBounds + ",\"lookup_address\":\"x\"}",
       kSignalsBounds},
      {"address with no other member", R"({"lookup_address":"1.2.3.4:80"})", kAddress},
      {"address beside a valid gate", R"({"route_gate":"direct","lookup_address":"[::1]"})", kAddress},
      {"nothing named", R"([null,null,null,null])", kNone},
      {"valid signals only", "{\"device_signals\":" + kSignals + "}", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(check_text(c.input), c.want) << c.name;
}

// The overriding look-up address and the evidence's comparison read addresses
// through one parser: they accept and refuse the same texts, and the kept text
// denotes the address it came from.
TEST(EvidenceOverrides, OneAddressParser) {
  const std::string texts[] = {"10.0.0.1",     "::ffff:10.0.0.1", "::10.0.0.1",   "2001:DB8::1", "01.2.3.4",
                               "1",            "0x7f.0.0.1",      "1.2.3.4:80",   "[::1]",       "fe80::1%eth0",
                               "",             std::string(46, '1'), "::",        "0:0:0:0:0:ffff:1.2.3.4",
                               "localhost",    "1.2.3.4 "};
  for (const std::string& t : texts) {
    const Checked<std::string> kept = canonical_lookup_address(t);
    EXPECT_EQ(kept.ok(), ip_parse_canonical(t).valid()) << t;
    if (kept.ok()) {
      EXPECT_TRUE(ip_text_equal(*kept, t)) << t;
      EXPECT_EQ(ip_address_text(ip_parse_canonical(t)), *kept) << t;
    }
  }
}

TEST(EvidenceOverrides, KeptOnlyInDevelopment) {
  const Checked<PaidOverrides> checked =
      paid_check_overrides(*json_parse_value(R"({"route_gate":"vpn","tpm_attestation":"local_test_trusted"})"));
  ASSERT_TRUE(checked.ok());
  for (SdkEnvironment env : {SdkEnvironment::production, SdkEnvironment::staging}) {
    const TakenOverrides taken = take_paid_evidence_overrides(*checked, env);
    EXPECT_TRUE(taken.ignored);
    EXPECT_FALSE(taken.overrides.has_value());
  }
  const TakenOverrides dev = take_paid_evidence_overrides(*checked, SdkEnvironment::development);
  EXPECT_FALSE(dev.ignored);
  EXPECT_EQ(dev.overrides, *checked);
  // Malformed overrides never reach keep-or-discard: the check refuses them
  // whatever the environment.
  EXPECT_EQ(check_text(R"({"route_gate":"VPN"})"), kSchema);
}

}  // namespace
}  // namespace mivo
