// Linked into a test build of norvale-service (analytics_lab_service): before
// main, it has every analytics configuration read "<platform root>/lab/analytics.json"
// ({"appId","endpoint","caFile"}) and take that app identifier, that measurement
// endpoint and a client that reaches it the ordinary way trusting only that CA.
// Without the file the configuration is left as built. The product's program
// never contains this.
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "internal/network/http/client.h"
#include "internal/network/http/limits.h"
#include "internal/network/http/redirect_policy.h"
#include "internal/network/http/transports_seam.h"
#include "internal/service/run/build_info.h"
#include "platform/fs/root.h"

namespace norvale::analytics {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void PointAtLab(Config& c) {
  auto root = platform::PlatformRoot();
  if (!root.ok()) return;
  auto doc = json::Parse(ReadAll(*root + "/lab/analytics.json"));
  if (!doc.ok() || !doc->is_object()) return;
  c.app_id = doc->value("appId", "");
  c.endpoint = doc->value("endpoint", "");
  network::TransportSource plain = [](const Context& ctx) { return network::DefaultTransports().fetch(ctx, false); };
  c.client = network::Client::ForTesting(
      std::move(plain),
      network::ClientOptions{.timeout = network::kAnalyticsTimeout, .redirect = network::DefaultRedirectPolicy()},
      ReadAll(doc->value("caFile", "")));
}

[[maybe_unused]] const bool installed = [] {
  service::SetAnalyticsConfigAdjusterForTesting(PointAtLab);
  return true;
}();

}  // namespace
}  // namespace norvale::analytics
