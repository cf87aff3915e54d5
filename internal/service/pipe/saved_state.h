// The saved-state records the pipe reads and hands to the controller: the user's
// `Settings`, the connection `Intent`, and the parts of `Persistent` that the
// methods consult (the app-bypass switch and the cached remote configuration).
// They mirror the store's records member for member, so the store's own types
// can take their place without changing the wire form.
#pragma once

#include <map>
#include <string>

#include "base/json.h"

namespace norvale::service::pipe {

// The cached remote configuration: member name to any JSON value.
using ConfigMap = std::map<std::string, json::Value>;

struct Settings {
  bool auto_connect = true;
  bool kill_switch = false;
  bool app_bypass = true;
  bool operator==(const Settings&) const = default;
};

// What to connect to. A decoded request starts from an empty mode, so a
// "connect" without one fails the controller's check rather than picking a mode.
struct Intent {
  std::string mode;
  std::string country_code;
  std::string server_id;
  std::string protocol;
  bool operator==(const Intent&) const = default;
};

inline void DescribeJson(json::Members& m, Intent& i) {
  m.Field("mode", i.mode);
  m.Field("countryCode", i.country_code, json::kOmitEmpty);
  m.Field("serverId", i.server_id, json::kOmitEmpty);
  m.Field("protocol", i.protocol, json::kOmitEmpty);
}

struct Persistent {
  Settings settings;
  bool setup_complete = false;
  bool desired_connected = false;
  Intent intent{.mode = "fastest"};
  std::string boot_id;
  std::string version;
  std::string service_boot;
  ConfigMap config;
};

}  // namespace norvale::service::pipe
