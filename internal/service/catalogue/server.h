// One relay of the public catalogue (`Server`): where it is, how good it is and
// the OpenVPN profile to reach it. The pipe lists these to the screens and the
// engine connects to them; the profile stays inside the service and is never
// written to JSON.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace norvale::catalogue {

struct Server {
  std::string id;    // the relay's host name: the `serverId` of the pipe's probe and connect
  std::string host;  // the same host name
  std::string ip;    // the address as the catalogue writes it (IPv4 or IPv6)
  std::string country_code;
  std::string country_name;
  std::int64_t score = 0;
  std::int64_t speed = 0;
  std::int64_t ping = 0;
  std::int64_t num_vpn_sessions = 0;  // 0 when the catalogue has no such column
  std::string profile;                // the decoded OpenVPN profile, at most 64 KiB; not written

  bool operator==(const Server&) const = default;
};

void DescribeJson(json::Members& m, Server& s);

}  // namespace norvale::catalogue
