// Held configurations for worker tests: fresh, with the named modules on and
// their deadlines counted from the given clock readings.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "mivo/core/config/cache.h"

namespace mivo::testing {

inline SdkConfigModule test_config_module(std::string name, bool enabled) {
  return SdkConfigModule{.name = std::move(name), .rule_enabled = enabled, .rollout_basis_points = 10'000,
                         .rollout_bucket = 0, .enabled = enabled};
}

struct TestConfigTimes {
  std::uint64_t wall_ms = 0;       // the wall clock when it was checked
  std::uint64_t monotonic_ms = 0;  // the monotonic clock then
  std::uint64_t refresh_in_ms = 300'000;
  std::uint64_t expires_in_ms = 3'600'000;
  std::int32_t version = 7;
};

// Every module of the library, on when named in `on`.
inline ConfigState test_config_with(const std::vector<std::string>& on, const TestConfigTimes& t) {
  HeldConfig held;
  held.record.etag = "etag-" + std::to_string(t.version);
  held.record.config.config_version = t.version;
  for (const char* name : {"sdk", "referrals", "event_ingestion", "activity", "campaign_share_assets",
                           "paid_attribution"}) {
    held.record.config.modules.push_back(test_config_module(name, std::find(on.begin(), on.end(), name) != on.end()));
  }
  held.refresh_in_ms = t.refresh_in_ms;
  held.expires_in_ms = t.expires_in_ms;
  held.expires_at_monotonic_ms = t.monotonic_ms + t.expires_in_ms;
  held.expires_at_wall_ms = t.wall_ms + t.expires_in_ms;
  held.freshness = ConfigFreshness::fresh;
  return ConfigState{.held = std::move(held)};
}

}  // namespace mivo::testing
