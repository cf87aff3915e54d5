// The URL rules shared by the start options and the checking transport: the
// authority grammar (host and optional port), the host and effective port of an
// origin, and the one accepted spelling of the runtime's server origin.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "mivo/core/checked.h"

namespace mivo {

struct UrlAuthority {
  std::string_view host;  // brackets of an IPv6 literal kept
  bool has_port = false;
  std::uint16_t port = 0;
};

// Host (a bracketed IPv6 literal, or DNS-style labels of 1..63 bytes within 253
// bytes) and an optional port 1..65535; "URL authority is invalid" otherwise.
Checked<UrlAuthority> parse_url_authority(std::string_view text);

struct HostAndPort {
  std::string host;  // brackets removed
  std::uint16_t port = 0;
};

// From "scheme://authority": the host without brackets and the port (given, else
// 443 for exactly "https", else 80).
Checked<HostAndPort> url_host_and_port(std::string_view origin);

// The normalized origin (lower-case scheme and host, port only when it is not
// the scheme's default) or "server origin must be an absolute HTTPS origin" /
// "plain HTTP is allowed only to 127.0.0.1 or [::1] with insecure loopback".
Checked<std::string> validate_server_origin(std::string_view text, bool allow_insecure_loopback);

}  // namespace mivo
