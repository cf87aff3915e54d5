// The build description that "--build-info" prints: the analytics mode, the
// attribution environment, the debug flag and the version, from the build's
// settings (all empty in the default build, which has no peers).
#pragma once

#include <string>
#include <string_view>

namespace norvale::service {

struct BuildSettings {
  std::string analytics_app_id;
  std::string analytics_bundle_id;
  std::string analytics_endpoint;  // the alternative measurement endpoint
  std::string production_app_id;
  std::string production_bundle_id;
  std::string attribution_environment;
  std::string attribution_origin;
  std::string attribution_app_key;
  std::string debug;
};

// This build's settings.
BuildSettings ThisBuild();

// "off", "standin", "production" or "sandbox".
std::string analyticsMode(const BuildSettings& b);
// "development", "staging", "production" or "none".
std::string attributionMode(const BuildSettings& b);
// One line of JSON with its line end.
std::string buildInfo(const BuildSettings& b, std::string_view version);

}  // namespace norvale::service
