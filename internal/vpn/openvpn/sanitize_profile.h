// The reduction of a relay's OpenVPN profile to the few directives the service
// lets through (`SanitizeProfile`). The profile comes from the public
// catalogue, so it is outside input: anything unknown refuses it, the server's
// address and port come from the catalogue, and only the ciphers, the TLS
// checks and the inline key material reach the configuration written for the
// program.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace norvale::vpn::openvpn {

struct SanitizedProfile {
  std::string kept;       // the kept lines, each ending with LF
  int port = 0;           // 1..65535
  std::string transport;  // "udp4" or "tcp4-client"
};

// Reduces `profile` for the relay at `server_ip` (dotted IPv4 text).
Result<SanitizedProfile> SanitizeProfile(std::string_view profile, std::string_view server_ip);

}  // namespace norvale::vpn::openvpn
