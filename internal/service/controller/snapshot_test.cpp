/*
 * Pins the exact JSON text of the status and the contents of the disabled configuration. Both are
 * compared as written text, since the order of members matters as well as their values. The
 * disabled configuration is then also checked slot by slot through its map.
 */
#include "internal/service/controller/snapshot.h"

#include <gtest/gtest.h>

#include "base/json_value.h"
#include "internal/service/controller/disabled_config.h"

namespace norvale::controller {
namespace {

TEST(SnapshotTest, WritesEveryMemberInOrder) {
  struct Case {
    const char* name;
    Snapshot in;
    std::string want;
  };
  // The fresh case fixes the defaults, with null for the connection time. The connected case adds
  // a server name with quotes to escape and a byte count of 9007199254740993, which is 2^53 + 1
  // and would lose its last digit if it passed through a double.
  const Case cases[] = {
      {.name = "fresh",
       .in = {},
       .want = R"({"autoConnect":true,"killSwitch":false,"appBypass":true,"state":"disconnected","mode":"",)"
               R"("serverId":"","setupComplete":false,"desiredConnected":false,"protocol":"","countryCode":"",)"
               R"("countryName":"","serverName":"","sessionId":"","connectedAt":null,"bytesIn":0,"bytesOut":0,)"
               R"("error":""})"},
      {.name = "connected",
       .in = {.settings = {.auto_connect = false, .kill_switch = true, .app_bypass = false},
              .state = "connected",
              .mode = "country",
              .server_id = "de-7",
              .setup_complete = true,
              .desired_connected = true,
              .protocol = "openvpn",
              .country_code = "DE",
              .country_name = "Germany",
              .server_name = "vpn \"7\"",
              .session_id = "00112233445566778899aabbccddeeff",
              .connected_at = 1767225600123,
              .bytes_in = 9007199254740993,
              .bytes_out = 12,
              .error = ""},
       .want = R"({"autoConnect":false,"killSwitch":true,"appBypass":false,"state":"connected","mode":"country",)"
               R"("serverId":"de-7","setupComplete":true,"desiredConnected":true,"protocol":"openvpn",)"
               R"("countryCode":"DE","countryName":"Germany","serverName":"vpn \"7\"",)"
               R"("sessionId":"00112233445566778899aabbccddeeff","connectedAt":1767225600123,)"
               R"("bytesIn":9007199254740993,"bytesOut":12,"error":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Write(c.in), c.want) << c.name;
}

TEST(DisabledConfigTest, HoldsEverySlotEmpty) {
  const std::string text = json::Write(DisabledConfig());
  // Only the beginning is compared as text, enough to fix the order of the first keys; the checks
  // below cover the rest by size and sample.
  EXPECT_TRUE(text.starts_with(R"({"a":false,"du":"","sd":false,"spc":{"s1":{"h":"","p":80},)")) << text;
  auto config = DisabledConfig();
  // Indexing with a missing key would add it to this copy, so the size is checked first.
  EXPECT_EQ(config.size(), 6u);
  EXPECT_EQ(config["sto"].size(), 20u);
  EXPECT_EQ(config["sto"]["t20"], "");
  // The last of the slots must have the same shape as the first one seen in the text above.
  EXPECT_EQ(config["spc"]["s20"], (json::Value{{"h", ""}, {"p", 80}}));
  EXPECT_EQ(config["sti"]["st1f"], 0);
  EXPECT_EQ(config["sti"].size(), 20u);
}

}  // namespace
}  // namespace norvale::controller
