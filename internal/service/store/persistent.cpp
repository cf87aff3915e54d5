/*
 * Turns the saved state into JSON and back, and adapts it to a new boot. Reading and writing share
 * the DescribeJson member lists, so the order of the Field calls is the order in the document, and
 * a renamed member is no longer found in states already saved.
 */
#include "internal/service/store/persistent.h"

namespace norvale::store {

bool Persistent::ReconcileBoot(std::string_view id) {
  if (boot_id == id) return false;
  // Has to come before any later use of the wanted connection on this boot. A second call with the
  // same id returns above, so a connection requested since then is not dropped.
  if (!settings.auto_connect) desired_connected = false;
  boot_id = id;
  return true;
}

void DescribeJson(json::Members& m, Settings& s) {
  m.Field("autoConnect", s.auto_connect);
  m.Field("killSwitch", s.kill_switch);
  m.Field("appBypass", s.app_bypass);
}

void DescribeJson(json::Members& m, Intent& i) {
  m.Field("mode", i.mode);
  m.Field("countryCode", i.country_code, json::kOmitEmpty);
  m.Field("serverId", i.server_id, json::kOmitEmpty);
  m.Field("protocol", i.protocol, json::kOmitEmpty);
}

void DescribeJson(json::Members& m, Persistent& p) {
  DescribeJson(m, p.settings);  // the switches sit at the top level
  m.Field("setupComplete", p.setup_complete);
  m.Field("desiredConnected", p.desired_connected);
  m.Field("intent", p.intent);
  m.Field("bootId", p.boot_id, json::kOmitEmpty);
  m.Field("version", p.version, json::kOmitEmpty);
  m.Field("serviceBoot", p.service_boot, json::kOmitEmpty);
  m.Field("config", p.config, json::kOmitEmpty | json::kSortKeys);
}

Result<Persistent> DecodePersistent(std::string_view doc) {
  Persistent p;
  if (Error err = json::Read(doc, p, {.max_bytes = kStateLimit})) return err;
  return p;
}

std::string EncodePersistent(const Persistent& p) { return json::Write(p); }

}  // namespace norvale::store
