// Geolocation request forms: which provider takes an ip, the canonical form of
// the ip, the exact URL and headers of each provider.
#include "internal/network/http/self_geo.h"

#include <gtest/gtest.h>

namespace norvale::network {
namespace {

// Checks SelfGeoRequest with fixed inputs and exact expected outputs, without any network. One
// table holds the accepted combinations with their full URL and headers, a second the refused ones
// with their error, and a last test covers hosts that are not set. Each provider has its own
// made-up host here, so a branch that used another provider's host would show up in the URL.
const GeoProviderHosts kHosts{
    .ipify = "ipify.test",
    .ip_api = "ip-api.test:8080",
    .ipinfo = "ipinfo.test",
    .ipstack_dashboard = "dashboard.ipstack.test",
    .ipstack_site = "ipstack.test",
    .extra_key = "lookup",
    .extra_host = "lookup.test",
};

// Written out in full instead of being built from kIpApiPath, so an accidental change to that
// constant fails the test.
const std::string kIpApiUrl =
    "http://ip-api.test:8080/json/"
    "?fields=status,message,country,countryCode,regionName,city,zip,timezone,query,proxy,hosting,mobile,isp,org,as";

TEST(SelfGeoRequest, BuildsEachProvidersRequest) {
  struct Case {
    const char* name;
    std::string provider, ip;
    std::string want_url;
    std::optional<Header> want_headers;
  };
  // Rows leave out what they do not use: a missing ip is the empty string, and missing
  // want_headers means the request must carry no headers at all.
  const Case cases[] = {
      {.name = "ipify", .provider = "ipify", .want_url = "https://ipify.test/?format=json"},
      {.name = "ip_api", .provider = "ip_api", .want_url = kIpApiUrl},
      {.name = "empty provider is ip_api", .provider = "", .want_url = kIpApiUrl},
      {.name = "ipinfo v4", .provider = "ipinfo", .ip = "203.0.113.7", .want_url = "https://ipinfo.test/widget/demo/203.0.113.7"},
      {.name = "ipinfo v6 shortest form", .provider = "ipinfo", .ip = "2001:0DB8:0000:0000:0000:0000:0000:0001",
       .want_url = "https://ipinfo.test/widget/demo/2001:db8::1"},
      {.name = "ipinfo v4-mapped v6 becomes dotted", .provider = "ipinfo", .ip = "::ffff:198.51.100.2",
       .want_url = "https://ipinfo.test/widget/demo/198.51.100.2"},
      {.name = "ipstack v4", .provider = "ipstack", .ip = "198.51.100.2",
       .want_url = "https://dashboard.ipstack.test/iplookup/ipstack_api.php?ip=198.51.100.2",
       .want_headers = Header{{"Origin", "https://ipstack.test"}, {"Referer", "https://ipstack.test/"}}},
      {.name = "ipstack v6 escapes colons", .provider = "ipstack", .ip = "2001:db8::ff",
       .want_url = "https://dashboard.ipstack.test/iplookup/ipstack_api.php?ip=2001%3Adb8%3A%3Aff",
       .want_headers = Header{{"Origin", "https://ipstack.test"}, {"Referer", "https://ipstack.test/"}}},
      {.name = "further service", .provider = "lookup", .want_url = "https://lookup.test/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = SelfGeoRequest(c.provider, c.ip, kHosts);
    ASSERT_TRUE(req.ok()) << req.error().text();
    EXPECT_EQ(req->url, c.want_url);
    // Compares the optionals themselves, so an empty header set where none is expected would also
    // fail.
    EXPECT_EQ(req->headers, c.want_headers);
  }
}

TEST(SelfGeoRequest, RefusesWrongArguments) {
  struct Case {
    const char* name;
    std::string provider, ip;
    Error want;
  };
  // The rows for "nope" fix the order of the checks: with an ip the misplaced ip is reported, and
  // only without one does the unknown name come to light. The address rows show how strict the
  // parser is: a leading zero, a port or a zone each make the text no address.
  const Case cases[] = {
      {.name = "ipinfo without ip", .provider = "ipinfo", .want = ErrSelfGeoIPMisplaced},
      {.name = "ipstack without ip", .provider = "ipstack", .want = ErrSelfGeoIPMisplaced},
      {.name = "ipify with ip", .provider = "ipify", .ip = "1.2.3.4", .want = ErrSelfGeoIPMisplaced},
      {.name = "empty provider with ip", .provider = "", .ip = "1.2.3.4", .want = ErrSelfGeoIPMisplaced},
      {.name = "unknown provider with ip", .provider = "nope", .ip = "1.2.3.4", .want = ErrSelfGeoIPMisplaced},
      {.name = "unknown provider", .provider = "nope", .want = ErrUnknownSelfGeoProvider},
      {.name = "name instead of ip", .provider = "ipinfo", .ip = "example.com", .want = ErrSelfGeoIPNotAddress},
      {.name = "zone identifier", .provider = "ipinfo", .ip = "fe80::1%x", .want = ErrSelfGeoIPNotAddress},
      {.name = "leading zeros", .provider = "ipstack", .ip = "01.2.3.4", .want = ErrSelfGeoIPNotAddress},
      {.name = "address with port", .provider = "ipstack", .ip = "1.2.3.4:80", .want = ErrSelfGeoIPNotAddress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = SelfGeoRequest(c.provider, c.ip, kHosts);
    // Stops the row here when a request was built after all, because there would be no error to
    // read below.
    ASSERT_FALSE(req.ok());
    EXPECT_TRUE(Is(req.error(), c.want)) << req.error().text();
    // Is would also accept a wrapped error; comparing the whole text shows that the sentinel comes
    // back with nothing added.
    EXPECT_EQ(req.error().text(), c.want.text());
  }
}

TEST(SelfGeoRequest, ProviderWithoutHostInThisBuildSaysSo) {
  // A default-constructed host set leaves each name empty, so a known provider passes the argument
  // check and fails at its host.
  auto req = SelfGeoRequest("ipify", "", GeoProviderHosts{});
  ASSERT_FALSE(req.ok());
  EXPECT_EQ(req.error().text(), "self geo provider \"ipify\" has no host in this build");
  // An empty further-service key never matches the empty provider name, which is ip_api's.
  auto empty = SelfGeoRequest("", "", GeoProviderHosts{.extra_host = "lookup.test"});
  ASSERT_FALSE(empty.ok());
  // The message names ip_api although the caller passed an empty name, which shows which branch
  // was taken.
  EXPECT_EQ(empty.error().text(), "self geo provider \"ip_api\" has no host in this build");
}

}  // namespace
}  // namespace norvale::network
