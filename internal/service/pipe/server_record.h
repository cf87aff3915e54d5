// One relay of the public catalogue as the pipe lists it ("catalogue") and
// probes it ("probe"). The OpenVPN profile travels with the record inside the
// service but is never written to the pipe.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace norvale::service::pipe {

struct Server {
  std::string id;
  std::string host;
  std::string ip;
  std::string country_code;
  std::string country_name;
  std::int64_t score = 0;
  std::int64_t speed = 0;
  std::int64_t ping = 0;
  std::int64_t num_vpn_sessions = 0;
  std::string profile;  // not written
};

inline void DescribeJson(json::Members& m, Server& s) {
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

}  // namespace norvale::service::pipe
