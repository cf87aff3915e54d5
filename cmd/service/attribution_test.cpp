/*
 * Checks the pure parts of the wiring: loopback detection, version trimming, the environment
 * numbers and the paths in the host's configuration. No host is created and no library is loaded,
 * so the tests need neither a server nor a real data directory.
 */
#include "cmd/service/attribution.h"

#include <gtest/gtest.h>

namespace norvale::service {
namespace {

TEST(AttributionWiringTest, LoopbackOrigins) {
  const std::pair<std::string, bool> cases[] = {
      {"http://localhost:8080", true},  {"https://LocalHost", true},    {"http://127.0.0.1:9", true},
      {"http://127.8.9.10", true},      {"http://[::1]:443/", true},    {"https://attr.example", false},
      {"http://128.0.0.1", false},      {"http://[::2]", false},        {"http://localhost.example", false},
      {"not a url at all", false},      {"", false},                    {"http://10.0.0.1", false},
  };
  for (const auto& [origin, want] : cases) EXPECT_EQ(loopbackOrigin(origin), want) << origin;
}

TEST(AttributionWiringTest, VersionEnvironmentAndDefaults) {
  EXPECT_EQ(AppVersionOf("1.0.9.0"), "1.0.9");
  EXPECT_EQ(AppVersionOf("1.0.9"), "1.0.9");
  EXPECT_EQ(AppVersionOf("2"), "2");
  EXPECT_EQ(EnvironmentOf("development"), 1u);
  EXPECT_EQ(EnvironmentOf("staging"), 2u);
  EXPECT_EQ(EnvironmentOf("Production"), 3u);
  EXPECT_EQ(EnvironmentOf(""), 3u);

  // The default build names no server, so the host stays off.
  AttributionSettings s = ThisAttributionBuild();
  EXPECT_TRUE(s.origin.empty());
  EXPECT_TRUE(s.app_key.empty());
  EXPECT_TRUE(s.app_key_prefix.empty());
  // The folder need not exist, because the configuration only joins paths onto its name.
  store::Store store("/nonexistent-data");
  attribution::Config c = attributionConfig(store, s);
  EXPECT_EQ(c.dir, "/nonexistent-data");
  EXPECT_EQ(c.data_dir, "/nonexistent-data/attribution");
  EXPECT_EQ(c.app_id, "com.norvale.windows");
  EXPECT_EQ(c.app_version, "1.0.9");
  EXPECT_EQ(c.environment, 3u);
  EXPECT_TRUE(c.overrides.empty());
  EXPECT_TRUE(c.handoff.ends_with("/installer_token.json"));
  // attributionConfig does not set retry, so this pins the default of Config itself.
  EXPECT_EQ(c.retry, std::chrono::seconds(60));
  EXPECT_FALSE(attribution::Resolve(c.built_in, {}, false, c.app_key_prefix).usable);

  // Changes the environment alone, to show that it decides both the number and the overrides path.
  s.environment = "development";
  c = attributionConfig(store, s);
  EXPECT_EQ(c.overrides, "/nonexistent-data/attribution-overrides.json");
  EXPECT_EQ(c.environment, 1u);
}

}  // namespace
}  // namespace norvale::service
