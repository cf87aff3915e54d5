// Linked into the whole-service test build of norvale-service: before main, it
// has the attribution settings read "<platform root>/lab/attribution.json"
// ({"environment","origin","appKey","appKeyPrefix","caFile"}) and take that
// environment, server, app key and prefix, with the library's and the
// installer reports' peers verified against that CA alone. Without the file
// the settings are left as built. The product's program never contains this.
#include <optional>

#include "base/json_value.h"
#include "cmd/service/attribution.h"
#include "testing/service/lab_settings.h"

namespace norvale::service {
namespace {

using testing::service::ReadAll;

void PointAtLab(AttributionSettings& s) {
  const std::optional<testing::service::Lab> lab = testing::service::ReadLab("attribution.json");
  if (!lab) return;
  const json::Value& doc = lab->settings;
  s.environment = doc.value("environment", "");
  s.origin = doc.value("origin", "");
  s.app_key = doc.value("appKey", "");
  s.app_key_prefix = doc.value("appKeyPrefix", "");
  s.test_ca_pem = ReadAll(doc.value("caFile", ""));
}

[[maybe_unused]] const bool installed = [] {
  SetAttributionSettingsAdjusterForTesting(PointAtLab);
  return true;
}();

}  // namespace
}  // namespace norvale::service
