// The build description that "--build-info" prints: the analytics mode, the
// attribution environment, the debug flag and the version, from the build's
// settings (all empty in the default build, which has no peers).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/analytics/hub.h"
#include "internal/network/http/transports_seam.h"

namespace norvale::service {

struct BuildSettings {
  std::string analytics_app_id;
  std::string analytics_bundle_id;
  std::string analytics_endpoint;  // the alternative measurement endpoint
  std::string production_app_id;
  std::string production_bundle_id;
  std::string product_version;  // "1.0.9.0"
  std::string attribution_environment;
  std::string attribution_origin;
  std::string attribution_app_key;
  std::string debug;
};

// This build's settings.
BuildSettings ThisBuild();

// "off", "standin", "production" or "sandbox".
std::string analyticsMode(const BuildSettings& b);
// The measurement client's debug mode: the debug switch "true" in the modes
// "sandbox" and "standin".
bool analyticsDebug(const BuildSettings& b);
// The hub's configuration for the analytics folder `dir`: the build's
// settings, the client of its mode (bound to the physical adapter; a plain one
// in "standin"), the OS name, the egress lookup and the service log. The links
// to the attribution host are left empty.
analytics::Config analyticsConfig(const std::string& dir, const BuildSettings& b = ThisBuild(),
                                  const network::Transports& via = network::DefaultTransports());
// Tests only: a test build of the service program installs, before main, a
// function that changes every configuration analyticsConfig returns (such as
// a loopback endpoint and the fixture's CA). The product never sets one.
void SetAnalyticsConfigAdjusterForTesting(std::function<void(analytics::Config&)> adjust);
// "development", "staging", "production" or "none".
std::string attributionMode(const BuildSettings& b);
// One line of JSON with its line end.
std::string buildInfo(const BuildSettings& b, std::string_view version);

}  // namespace norvale::service
