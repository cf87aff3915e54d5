// Linked into a test build of norvale-service (analytics_lab_service): before
// main, it has every analytics configuration read "<platform root>/lab/analytics.json"
// ({"appId","endpoint","caFile"}) and take that app identifier, that measurement
// endpoint and a client that reaches it the ordinary way trusting only that CA.
// Without the file the configuration is left as built. The product's program
// never contains this.
#include <optional>

#include "base/json_value.h"
#include "internal/network/http/client.h"
#include "internal/network/http/limits.h"
#include "internal/network/http/redirect_policy.h"
#include "internal/network/http/transports_seam.h"
#include "internal/service/run/build_info.h"
#include "testing/service/lab_settings.h"

namespace norvale::analytics {
namespace {

using testing::service::ReadAll;

void PointAtLab(Config& c) {
  const std::optional<testing::service::Lab> lab = testing::service::ReadLab("analytics.json");
  if (!lab) return;
  const json::Value& doc = lab->settings;
  c.app_id = doc.value("appId", "");
  c.endpoint = doc.value("endpoint", "");
  network::TransportSource plain = [](const Context& ctx) { return network::DefaultTransports().fetch(ctx, false); };
  c.client = network::Client::ForTesting(
      std::move(plain),
      network::ClientOptions{.timeout = network::kAnalyticsTimeout, .redirect = network::DefaultRedirectPolicy()},
      ReadAll(doc.value("caFile", "")));
}

[[maybe_unused]] const bool installed = [] {
  service::SetAnalyticsConfigAdjusterForTesting(PointAtLab);
  return true;
}();

}  // namespace
}  // namespace norvale::analytics
