// Which country a tunnel exits in: the analytics hub and the screens ask the
// plain-HTTP geolocation service through the tunnel adapter itself.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "internal/network/http/geo_providers.h"
#include "internal/network/http/transports_seam.h"

namespace norvale::network {

// "egress lookup failed": the answer's status was not "success" or it named no country.
extern const Error ErrEgressLookupFailed;

// The limit on the geolocation answer read through a tunnel.
inline constexpr std::int64_t kEgressAnswerLimit = 64 * 1024;

// The country code that the "ip_api" service reports for traffic leaving
// through the tunnel adapter of `protocol` ("masque" or "openvpn").
Result<std::string> EgressCountry(const Context& ctx, std::string_view protocol,
                                  const Transports& via = DefaultTransports(),
                                  const GeoProviderHosts& hosts = BuildGeoProviderHosts());

// The country code in an "ip_api" answer.
Result<std::string> ParseEgressAnswer(std::string_view body);

}  // namespace norvale::network
