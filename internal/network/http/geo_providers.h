// The hosts of the geolocation services: build settings, empty in the default
// build (a provider without a host says so and sends nothing). Each is an
// authority, a host name with an optional ":port".
#pragma once

#include <string>

namespace norvale::network {

struct GeoProviderHosts {
  std::string ipify;
  std::string ip_api;               // answers over plain HTTP
  std::string ipinfo;
  std::string ipstack_dashboard;    // the host of ipstack's dashboard lookups
  std::string ipstack_site;         // ipstack's web site, sent as Origin and Referer
  std::string extra_key;            // the key naming a further IP-lookup service
  std::string extra_host;           // and its host
};

// The hosts this build was configured with.
const GeoProviderHosts& BuildGeoProviderHosts();

}  // namespace norvale::network
