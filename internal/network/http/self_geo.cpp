// Geolocation requests (see self_geo.h).
#include "internal/network/http/self_geo.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include "base/format.h"

namespace norvale::network {

// Turns a provider name and an optional address into the exact URL and headers of a geolocation
// lookup, without touching the network. SelfGeoRequest first checks that an ip is present just
// when the provider takes one, then rewrites it with CanonicalIP, and only then picks the
// provider's branch, where Host turns an unset host name into an error. The first failing step
// decides the error, so an unknown provider given an ip is reported as a misplaced ip.
const Error ErrSelfGeoIPMisplaced = Error::Sentinel("ip applies only to the ipinfo and ipstack self geo providers");
const Error ErrSelfGeoIPNotAddress = Error::Sentinel("self geo ip is not an IP address");
const Error ErrUnknownSelfGeoProvider = Error::Sentinel("unknown self geo provider");

namespace {

// The address in canonical form: IPv4 (also when mapped into IPv6) in dotted
// decimal, IPv6 in its shortest form. Zones ("fe80::1%eth0") are not addresses.
Result<std::string> CanonicalIP(std::string_view ip) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(ip);
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ::inet_ntop(AF_INET, &v4, out, sizeof out);
    return std::string(out);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return ErrSelfGeoIPNotAddress;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    ::inet_ntop(AF_INET, &v6.s6_addr[12], out, sizeof out);
  } else {
    ::inet_ntop(AF_INET6, &v6, out, sizeof out);
  }
  return std::string(out);
}

// A URL query component: unreserved bytes as they are, space as '+', the rest
// as %XX.
std::string QueryEscape(std::string_view s) {
  std::string out;
  // Reading bytes as unsigned keeps values from 0x80 up positive, so each gives exactly two hex
  // digits; a colon becomes %3A.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
        c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<std::string> Host(std::string_view provider, const std::string& host) {
  if (host.empty()) return Errorf("self geo provider {} has no host in this build", Quote(provider));
  return host;
}

}  // namespace

Result<GeoRequest> SelfGeoRequest(std::string_view provider, std::string_view ip, const GeoProviderHosts& hosts) {
  bool takes_ip = provider == "ipinfo" || provider == "ipstack";
  // Catches both mismatches in one comparison: ipinfo without an ip (true == true) and ipify with
  // one (false == false).
  if (takes_ip == ip.empty()) return ErrSelfGeoIPMisplaced;
  std::string address;
  if (takes_ip) {
    auto canonical = CanonicalIP(ip);
    if (!canonical.ok()) return canonical.error();
    address = *canonical;
  }

  if (provider == "ipify") {
    auto host = Host(provider, hosts.ipify);
    if (!host.ok()) return host.error();
    return GeoRequest{.url = fmt::format("https://{}/?format=json", *host)};
  }
  if (provider == "ip_api" || provider.empty()) {
    // Names ip_api explicitly, so that the error for a missing host does not quote an empty
    // provider.
    auto host = Host("ip_api", hosts.ip_api);
    if (!host.ok()) return host.error();
    return GeoRequest{.url = fmt::format("http://{}{}", *host, kIpApiPath)};
  }
  if (provider == "ipinfo") {
    auto host = Host(provider, hosts.ipinfo);
    if (!host.ok()) return host.error();
    // The address needs no escaping in the path, since its canonical form holds only hex digits,
    // dots and colons.
    return GeoRequest{.url = fmt::format("https://{}/widget/demo/{}", *host, address)};
  }
  if (provider == "ipstack") {
    auto host = Host(provider, hosts.ipstack_dashboard);
    if (!host.ok()) return host.error();
    auto site = Host(provider, hosts.ipstack_site);
    if (!site.ok()) return site.error();
    std::string origin = fmt::format("https://{}", *site);
    return GeoRequest{
        .url = fmt::format("https://{}/iplookup/ipstack_api.php?ip={}", *host, QueryEscape(address)),
        .headers = Header{{"Origin", origin}, {"Referer", origin + "/"}},
    };
  }
  // The built-in names are tried first, so an extra key equal to one of them has no effect.
  if (!hosts.extra_key.empty() && provider == hosts.extra_key) {
    auto host = Host(provider, hosts.extra_host);
    if (!host.ok()) return host.error();
    return GeoRequest{.url = fmt::format("https://{}/", *host)};
  }
  return ErrUnknownSelfGeoProvider;
}

}  // namespace norvale::network
