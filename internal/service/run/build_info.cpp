#include "internal/service/run/build_info.h"

#include "base/json.h"

namespace norvale::service {

#ifndef NORVALE_ANALYTICS_APP_ID
#define NORVALE_ANALYTICS_APP_ID ""
#define NORVALE_ANALYTICS_BUNDLE_ID ""
#define NORVALE_ANALYTICS_ENDPOINT ""
#define NORVALE_ANALYTICS_PRODUCTION_APP_ID ""
#define NORVALE_ANALYTICS_PRODUCTION_BUNDLE_ID ""
#define NORVALE_ATTRIBUTION_ENVIRONMENT ""
#define NORVALE_ATTRIBUTION_ORIGIN ""
#define NORVALE_ATTRIBUTION_APP_KEY ""
#define NORVALE_DEBUG ""
#endif

BuildSettings ThisBuild() {
  return BuildSettings{.analytics_app_id = NORVALE_ANALYTICS_APP_ID,
                       .analytics_bundle_id = NORVALE_ANALYTICS_BUNDLE_ID,
                       .analytics_endpoint = NORVALE_ANALYTICS_ENDPOINT,
                       .production_app_id = NORVALE_ANALYTICS_PRODUCTION_APP_ID,
                       .production_bundle_id = NORVALE_ANALYTICS_PRODUCTION_BUNDLE_ID,
                       .attribution_environment = NORVALE_ATTRIBUTION_ENVIRONMENT,
                       .attribution_origin = NORVALE_ATTRIBUTION_ORIGIN,
                       .attribution_app_key = NORVALE_ATTRIBUTION_APP_KEY,
                       .debug = NORVALE_DEBUG};
}

std::string analyticsMode(const BuildSettings& b) {
  if (b.analytics_app_id.empty()) return "off";
  if (!b.analytics_endpoint.empty()) return "standin";
  if (!b.production_app_id.empty() && b.analytics_app_id == b.production_app_id &&
      b.analytics_bundle_id == b.production_bundle_id) {
    return "production";
  }
  return "sandbox";
}

std::string attributionMode(const BuildSettings& b) {
  if (b.attribution_environment == "development") return "development";
  if (b.attribution_environment == "staging") return "staging";
  if (!b.attribution_origin.empty() || !b.attribution_app_key.empty()) return "production";
  return "none";
}

namespace {
struct Description {
  std::string analytics;
  std::string attribution;
  bool debug = false;
  std::string version;
};
void DescribeJson(json::Members& m, Description& d) {
  m.Field("analytics", d.analytics);
  m.Field("attribution", d.attribution);
  m.Field("debug", d.debug);
  m.Field("version", d.version);
}
}  // namespace

std::string buildInfo(const BuildSettings& b, std::string_view version) {
  const std::string mode = analyticsMode(b);
  Description d{.analytics = mode,
                .attribution = attributionMode(b),
                .debug = b.debug == "true" && (mode == "sandbox" || mode == "standin"),
                .version = std::string(version)};
  return json::Write(d) + "\n";
}

}  // namespace norvale::service
