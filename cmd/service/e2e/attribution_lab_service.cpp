// Linked into the whole-service test build of norvale-service: before main, it
// has the attribution settings read "<platform root>/lab/attribution.json"
// ({"environment","origin","appKey","appKeyPrefix","caFile"}) and take that
// environment, server, app key and prefix, with the library's and the
// installer reports' peers verified against that CA alone. Without the file
// the settings are left as built. The product's program never contains this.
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "cmd/service/attribution.h"
#include "platform/fs/root.h"

namespace norvale::service {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void PointAtLab(AttributionSettings& s) {
  auto root = platform::PlatformRoot();
  if (!root.ok()) return;
  auto doc = json::Parse(ReadAll(*root + "/lab/attribution.json"));
  if (!doc.ok() || !doc->is_object()) return;
  s.environment = doc->value("environment", "");
  s.origin = doc->value("origin", "");
  s.app_key = doc->value("appKey", "");
  s.app_key_prefix = doc->value("appKeyPrefix", "");
  s.test_ca_pem = ReadAll(doc->value("caFile", ""));
}

[[maybe_unused]] const bool installed = [] {
  SetAttributionSettingsAdjusterForTesting(PointAtLab);
  return true;
}();

}  // namespace
}  // namespace norvale::service
