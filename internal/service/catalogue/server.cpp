// The JSON form of a catalogue server (see server.h).
#include "internal/service/catalogue/server.h"

namespace norvale::catalogue {

void DescribeJson(json::Members& m, Server& s) {
  m.Field("id", s.id);
  m.Field("host", s.host);
  m.Field("ip", s.ip);
  m.Field("countryCode", s.country_code);
  m.Field("countryName", s.country_name);
  m.Field("score", s.score);
  m.Field("speed", s.speed);
  m.Field("ping", s.ping);
  m.Field("numVpnSessions", s.num_vpn_sessions);
}

}  // namespace norvale::catalogue
