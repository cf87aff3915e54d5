// The request that asks a geolocation service where an address (or the caller
// itself) is. The screens pick the provider; the service builds the URL and the
// headers here and fetches exactly that URL over the physical adapter.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "internal/network/http/geo_providers.h"
#include "internal/network/http/header.h"

namespace norvale::network {

extern const Error ErrSelfGeoIPMisplaced;     // "ip applies only to the ipinfo and ipstack self geo providers"
extern const Error ErrSelfGeoIPNotAddress;    // "self geo ip is not an IP address"
extern const Error ErrUnknownSelfGeoProvider; // "unknown self geo provider"

struct GeoRequest {
  std::string url;
  std::optional<Header> headers;  // extra request headers, when the provider needs some
};

// "ipinfo" and "ipstack" look up `ip` (IPv4 or IPv6, rewritten to its canonical
// form); "ipify", "ip_api" (also the empty name) and the build's further service
// look up the caller and take no ip.
Result<GeoRequest> SelfGeoRequest(std::string_view provider, std::string_view ip,
                                  const GeoProviderHosts& hosts = BuildGeoProviderHosts());

// The plain-HTTP "ip_api" lookup of the caller's own address.
inline constexpr std::string_view kIpApiPath =
    "/json/?fields=status,message,country,countryCode,regionName,city,zip,timezone,query,proxy,hosting,mobile,isp,org,as";

}  // namespace norvale::network
