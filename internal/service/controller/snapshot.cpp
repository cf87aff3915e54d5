/*
 * Lists the status members for the JSON writer; the order of the calls is the order of the output.
 */
#include "internal/service/controller/snapshot.h"

namespace norvale::controller {

void DescribeJson(json::Members& m, Snapshot& s) {
  // Goes first and without a key of its own, which puts autoConnect, killSwitch and appBypass at
  // the top level ahead of "state".
  store::DescribeJson(m, s.settings);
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

}  // namespace norvale::controller
