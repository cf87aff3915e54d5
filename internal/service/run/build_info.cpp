/*
 * Turns the build's compile-time settings into an analytics mode, an attribution mode, the hub's
 * configuration and a one-line JSON description. `ThisBuild` gathers the macros into a
 * `BuildSettings`, and the functions that decide take that struct as an argument, so they work on
 * any settings. `analyticsMode` is the central decision: the debug flag, the choice of network
 * client and the description all follow from it. The only shared state is the test adjuster, which
 * has no lock and must be installed before the `analyticsConfig` calls it is meant to change.
 */
#include "internal/service/run/build_info.h"

#include "analytics_build_settings.h"
#include "base/json.h"
#include "base/log.h"
#include "internal/analytics/countries.h"
#include "internal/network/http/analytics_client.h"
#include "internal/network/http/egress_country.h"
#include "internal/network/http/limits.h"
#include "internal/network/http/redirect_policy.h"

namespace norvale::service {

#ifndef NORVALE_ATTRIBUTION_ENVIRONMENT
// Empty defaults let a build without attribution settings compile, and with all three empty
// `attributionMode` answers "none".
#define NORVALE_ATTRIBUTION_ENVIRONMENT ""
#endif
#ifndef NORVALE_ATTRIBUTION_ORIGIN
#define NORVALE_ATTRIBUTION_ORIGIN ""
#endif
#ifndef NORVALE_ATTRIBUTION_APP_KEY
#define NORVALE_ATTRIBUTION_APP_KEY ""
#endif

namespace {
// The release build's bundle identifier.
constexpr std::string_view kProductionBundleID = "com.norvale.windows";

// Set before main by a test build only; read-only afterwards.
std::function<void(analytics::Config&)>& ConfigAdjuster() {
  // A function-local static is constructed on first use, so a setter that runs during another
  // file's static initialisation still finds a live object.
  static std::function<void(analytics::Config&)> adjust;
  return adjust;
}
}  // namespace

void SetAnalyticsConfigAdjusterForTesting(std::function<void(analytics::Config&)> adjust) {
  ConfigAdjuster() = std::move(adjust);
}

BuildSettings ThisBuild() {
  return BuildSettings{.analytics_app_id = NORVALE_ANALYTICS_APP_ID,
                       .analytics_bundle_id = NORVALE_ANALYTICS_BUNDLE_ID,
                       .analytics_endpoint = NORVALE_ANALYTICS_ENDPOINT,
                       .production_app_id = NORVALE_ANALYTICS_PRODUCTION_APP_ID,
                       .production_bundle_id = std::string(kProductionBundleID),
                       .product_version = NORVALE_PRODUCT_VERSION,
                       .attribution_environment = NORVALE_ATTRIBUTION_ENVIRONMENT,
                       .attribution_origin = NORVALE_ATTRIBUTION_ORIGIN,
                       .attribution_app_key = NORVALE_ATTRIBUTION_APP_KEY,
                       .debug = NORVALE_DEBUG};
}

// The order of the tests matters. An alternative endpoint wins even when both identifiers are the
// production ones, and production needs the app and bundle identifiers to match together. An empty
// production identifier never matches, which leaves "sandbox".
std::string analyticsMode(const BuildSettings& b) {
  if (b.analytics_app_id.empty()) return "off";
  if (!b.analytics_endpoint.empty()) return "standin";
  if (!b.production_app_id.empty() && b.analytics_app_id == b.production_app_id &&
      b.analytics_bundle_id == b.production_bundle_id) {
    return "production";
  }
  return "sandbox";
}

bool analyticsDebug(const BuildSettings& b) {
  const std::string mode = analyticsMode(b);
  // Only the exact text "true" counts; "TRUE" and "1" leave debug off.
  return b.debug == "true" && (mode == "sandbox" || mode == "standin");
}

analytics::Config analyticsConfig(const std::string& dir, const BuildSettings& b, const network::Transports& via) {
  analytics::Config c;
  c.dir = dir;
  c.app_id = b.analytics_app_id;
  c.bundle_id = b.analytics_bundle_id;
  c.app_version = analytics::productVersion(b.product_version);
  c.endpoint = b.analytics_endpoint;
  c.debug = analyticsDebug(b);
  if (analyticsMode(b) == "standin") {
    // A stand-in endpoint is reached the ordinary way, not past the tunnel.
    network::TransportSource plain = [fetch = via.fetch](const Context& ctx) { return fetch(ctx, false); };
    network::ClientOptions options{.timeout = network::kAnalyticsTimeout, .redirect = network::DefaultRedirectPolicy()};
    // The test CA is dereferenced only when the transports carry one; otherwise an ordinary client
    // is built from the same source and options.
    c.client = via.test_ca_pem ? network::Client::ForTesting(std::move(plain), std::move(options), *via.test_ca_pem)
                               : network::Client(std::move(plain), std::move(options));
  } else {
    c.client = network::AnalyticsClient(via);
  }
  c.os_name = analytics::ReadOSName();
  // Captures `via` by value because the lookup is kept in the returned configuration and may run
  // after the caller's object is gone.
  c.egress = [via](const Context& ctx, std::string_view protocol) { return network::EgressCountry(ctx, protocol, via); };
  c.log = [](std::string_view line) { LogLine(line); };
  // Runs last so that the adjuster can override every field set above.
  if (ConfigAdjuster()) ConfigAdjuster()(c);
  return c;
}

// An environment other than the two named ones is not an answer in itself: with an origin or app
// key it gives "production", without either "none".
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

// The printed version is the `version` argument, not the one in `b`.
std::string buildInfo(const BuildSettings& b, std::string_view version) {
  Description d{.analytics = analyticsMode(b),
                .attribution = attributionMode(b),
                .debug = analyticsDebug(b),
                .version = std::string(version)};
  return json::Write(d) + "\n";
}

}  // namespace norvale::service
