// The geolocation hosts of this build (see geo_providers.h).
#include "internal/network/http/geo_providers.h"

#include "geo_build_settings.h"

namespace norvale::network {

// Fills the host table from build-time macros on the first call and returns that one table from
// then on. Its initialization is thread-safe, and the reference stays valid until static
// destruction.
const GeoProviderHosts& BuildGeoProviderHosts() {
  static const GeoProviderHosts hosts{
      .ipify = NORVALE_GEO_IPIFY_HOST,
      .ip_api = NORVALE_GEO_IP_API_HOST,
      .ipinfo = NORVALE_GEO_IPINFO_HOST,
      .ipstack_dashboard = NORVALE_GEO_IPSTACK_DASHBOARD_HOST,
      .ipstack_site = NORVALE_GEO_IPSTACK_SITE_HOST,
      .extra_key = NORVALE_GEO_EXTRA_KEY,
      .extra_host = NORVALE_GEO_EXTRA_HOST,
  };
  return hosts;
}

}  // namespace norvale::network
