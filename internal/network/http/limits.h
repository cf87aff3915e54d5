// The time limits of the service's HTTP work, in one place.
#pragma once

#include "base/clock.h"

namespace norvale::network {

// A whole call of the service client (Fetch and friends, enrolment, downloads).
inline constexpr Duration kClientTimeout = std::chrono::seconds(75);
// A geolocation fetch through a tunnel adapter.
inline constexpr Duration kTunnelFetchTimeout = std::chrono::seconds(30);
// A call of the analytics client.
inline constexpr Duration kAnalyticsTimeout = std::chrono::seconds(60);
// The window in which a latency probe must connect.
inline constexpr Duration kProbeWindow = std::chrono::seconds(3);
// Probe results outside 1..kProbeMaxMillis count as no measurement.
inline constexpr std::int64_t kProbeMaxMillis = 2000;

}  // namespace norvale::network
