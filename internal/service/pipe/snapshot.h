// The controller's status as the pipe returns it ("status", "diagnostics" and
// every method that changes the controller). All members are always written, in
// this order; the health-check client reads the same form back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "internal/service/pipe/saved_state.h"

namespace norvale::service::pipe {

struct Snapshot {
  Settings settings;
  std::string state;
  std::string mode;
  std::string server_id;
  bool setup_complete = false;
  bool desired_connected = false;
  std::string protocol;
  std::string country_code;
  std::string country_name;
  std::string server_name;
  std::string session_id;
  std::optional<std::int64_t> connected_at;  // Unix milliseconds; null when not connected
  std::int64_t bytes_in = 0;
  std::int64_t bytes_out = 0;
  std::string error;
  bool operator==(const Snapshot&) const = default;
};

inline void DescribeJson(json::Members& m, Snapshot& s) {
  m.Field("autoConnect", s.settings.auto_connect);
  m.Field("killSwitch", s.settings.kill_switch);
  m.Field("appBypass", s.settings.app_bypass);
  m.Field("state", s.state);
  m.Field("mode", s.mode);
  m.Field("serverId", s.server_id);
  m.Field("setupComplete", s.setup_complete);
  m.Field("desiredConnected", s.desired_connected);
  m.Field("protocol", s.protocol);
  m.Field("countryCode", s.country_code);
  m.Field("countryName", s.country_name);
  m.Field("serverName", s.server_name);
  m.Field("sessionId", s.session_id);
  m.Field("connectedAt", s.connected_at);
  m.Field("bytesIn", s.bytes_in);
  m.Field("bytesOut", s.bytes_out);
  m.Field("error", s.error);
}

}  // namespace norvale::service::pipe
