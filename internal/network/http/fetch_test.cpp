// The fetch routines end to end: every failure text of the fetch, redirect,
// geolocation and egress paths in one table, the result's fields on success and
// failure, and the geolocation requests against a fixture of the provider.
#include "internal/network/http/fetch.h"

#include <gtest/gtest.h>

#include "internal/network/http/client_fixture.h"
#include "internal/network/http/egress_country.h"
#include "internal/network/http/self_geo.h"

namespace norvale::network {
namespace {

using testing::Reply;
using testing::ReplyRedirect;
using testing::ReplySized;

// Drives the fetch, egress and geolocation routines against loopback servers and checks the error,
// the fields of the result and the requests that arrived. The fixture supplies the HTTPS server
// and the transports through Via(); tests of the tunnel paths start a second server without TLS.
// Handlers are registered first, then the routine runs, then the server's record is read. The
// first test keeps the failure texts in one table, where each case is a closure returning just its
// Error.
TEST_F(ClientTest, EveryFailureText) {
  auto plain = testing::TestServer::Start({.tls = false});
  // Hops 1 to 4 lead to /hop/5 in four redirects, the most the service policy follows. The answer
  // of /hop/5 is the fifth and is refused, so /hop/6 needs no handler.
  for (int i = 1; i <= 5; ++i) server->Handle(fmt::format("/hop/{}", i), ReplyRedirect(302, fmt::format("/hop/{}", i + 1)));
  server->Handle("/to-http", ReplyRedirect(302, plain->URL("/x")));
  server->Handle("/to-other", ReplyRedirect(302, "/other"));
  // One byte more than the limit of 10 that the cases pass.
  server->Handle("/big", ReplySized(11));
  server->Handle("/busy", Reply(429, "", {{"Retry-After", "5"}}));
  plain->Handle("/redirect", ReplyRedirect(302, "/x"));
  // The HTTP status is 200, so the egress case fails on the "fail" inside the answer and not on
  // the transfer.
  plain->Handle("/json/", Reply(200, R"({"status":"fail","message":"reserved range"})"));
  GeoProviderHosts hosts{.ip_api = fmt::format("ip-api.test:{}", plain->port()), .ipinfo = "ipinfo.test"};
  // Builds an allow function for exactly one URL of the server. The URL is copied into the closure
  // because it is called after this helper has returned.
  auto only = [this](std::string path) { return [url = server->URL(path)](std::string_view u) { return u == url; }; };
  const Context bg = Context::Background();

  struct Case {
    const char* name;
    std::function<Error()> run;
    std::string want;  // the whole text, or its end after "METHOD URL: "
  };
  // The "URL not allowed" case asks for /big, which would also break the size limit: getting the
  // allow text shows that the URL is checked before any transfer. In "redirect not allowed" the
  // first URL is admitted and just its target /other is refused.
  const Case cases[] = {
      {.name = "redirect number 5", .run = [&] { return Fetch(bg, server->URL("/hop/1"), true, 10, Via()).error; },
       .want = "redirect limit exceeded"},
      {.name = "redirect to http", .run = [&] { return Fetch(bg, server->URL("/to-http"), true, 10, Via()).error; },
       .want = "redirect must use HTTPS"},
      {.name = "URL not allowed",
       .run = [&] { return FetchAllowed(bg, server->URL("/big"), true, 10, only("/x"), Via()).error; },
       .want = "resource URL is not allowed"},
      {.name = "redirect not allowed",
       .run = [&] { return FetchAllowed(bg, server->URL("/to-other"), true, 10, only("/to-other"), Via()).error; },
       .want = "resource redirect is not allowed"},
      {.name = "tunnel redirect",
       .run = [&] { return FetchTunnel(bg, plain->URL("/redirect"), "masque", 10, Via()).error; },
       .want = "tunnel geo redirects are not allowed"},
      {.name = "body over the limit", .run = [&] { return Fetch(bg, server->URL("/big"), true, 10, Via()).error; },
       .want = "response exceeds size limit"},
      {.name = "status other than 200", .run = [&] { return Fetch(bg, server->URL("/busy"), true, 10, Via()).error; },
       .want = "upstream HTTP request failed: 429 Too Many Requests"},
      {.name = "egress lookup", .run = [&] { return EgressCountry(bg, "masque", Via(), hosts).error(); },
       .want = "egress lookup failed"},
      {.name = "ip for the wrong provider", .run = [&] { return SelfGeoRequest("ipify", "1.1.1.1", hosts).error(); },
       .want = "ip applies only to the ipinfo and ipstack self geo providers"},
      {.name = "ip that is no address", .run = [&] { return SelfGeoRequest("ipinfo", "fe80::1%x", hosts).error(); },
       .want = "self geo ip is not an IP address"},
      {.name = "unknown provider", .run = [&] { return SelfGeoRequest("maps", "", hosts).error(); },
       .want = "unknown self geo provider"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.run();
    ASSERT_TRUE(err);
    // Errors from a request carry the method and URL in front, and the URL holds a port that
    // varies by run, so the end of the text is compared after ": ".
    EXPECT_TRUE(err.text() == c.want || err.text().ends_with(": " + c.want)) << err.text();
  }
}

TEST_F(ClientTest, FetchResultOnSuccessAndFailure) {
  server->Handle("/doc", Reply(200, "0123456789", {{"Content-Type", "application/json"}, {"ETag", "\"v1\""}}));
  server->Handle("/busy", Reply(429, "ignored", {{"Retry-After", "5"}, {"Content-Type", "text/plain"}}));

  // The body is 10 bytes long, so a limit of 10 is still enough and the 9 used below is one too
  // few.
  FetchResult exact = Fetch(Context::Background(), server->URL("/doc"), true, 10, Via());
  ASSERT_FALSE(exact.error) << exact.error.text();
  EXPECT_EQ(exact.body, "0123456789");
  EXPECT_EQ(exact.content_type, "application/json");
  EXPECT_EQ(exact.status, 200);
  EXPECT_EQ(exact.headers.Get("etag"), "\"v1\"");

  // The answer's status and headers must survive the size error; only the body is dropped.
  FetchResult over = Fetch(Context::Background(), server->URL("/doc"), true, 9, Via());
  EXPECT_TRUE(Is(over.error, ErrResponseTooLarge));
  EXPECT_EQ(over.status, 200);
  EXPECT_EQ(over.headers.Get("ETag"), "\"v1\"");
  EXPECT_TRUE(over.body.empty());

  // The 7-byte body fits the limit of 100, so it is the status 429 that empties it.
  FetchResult busy = Fetch(Context::Background(), server->URL("/busy"), false, 100, Via());
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.headers.Get("retry-after"), "5");
  EXPECT_TRUE(busy.body.empty());
}

// A transport that cannot be had ends the call before a request exists. SameAs checks that the
// very sentinel comes back, without a method and URL put in front, and the empty request list
// shows that the server was never reached.
TEST_F(ClientTest, FetchPassesTransportErrorsUnchanged) {
  const Error no_adapter = Error::Sentinel("discover underlying network: no physical default route");
  Transports via = Via();
  via.fetch = [&](const Context&, bool bound) -> Result<Transport> {
    EXPECT_TRUE(bound);
    return no_adapter;
  };
  via.tunnel = [](const Context&, std::string_view) -> Result<Transport> { return Error::New("unknown tunnel protocol"); };
  EXPECT_TRUE(Fetch(Context::Background(), server->URL("/doc"), true, 10, via).error.SameAs(no_adapter));
  EXPECT_EQ(FetchTunnel(Context::Background(), server->URL("/doc"), "wireguard", 10, via).error.text(),
            "unknown tunnel protocol");
  EXPECT_TRUE(server->Requests().empty());
}

TEST_F(ClientTest, SelfGeolocationAgainstProviderFixtures) {
  server->Handle("/iplookup/ipstack_api.php", Reply(200, R"({"country_code":"NL"})"));
  server->Handle("/widget/demo/2001:db8::1", Reply(200, R"({"country":"DE"})"));
  // The two lookup hosts need the test server's port because they are connected to. The site host
  // has none, as it appears just in the Origin and Referer headers.
  GeoProviderHosts hosts{
      .ipinfo = fmt::format("ipinfo.test:{}", server->port()),
      .ipstack_dashboard = fmt::format("dashboard.ipstack.test:{}", server->port()),
      .ipstack_site = "ipstack.test",
  };
  // The second address is written with leading zeros on purpose: the request path checked below
  // has to carry the short form 2001:db8::1.
  for (auto [provider, ip] : {std::pair{"ipstack", "2001:db8::1"}, std::pair{"ipinfo", "2001:0db8::0001"}}) {
    SCOPED_TRACE(provider);
    auto req = SelfGeoRequest(provider, ip, hosts);
    ASSERT_TRUE(req.ok()) << req.error().text();
    // Admits the built URL alone, so a redirect to any other address would fail the fetch.
    auto allow_exact = [url = req->url](std::string_view u) { return u == url; };
    FetchResult r = FetchAllowedHeaders(Context::Background(), req->url, req->headers ? &*req->headers : nullptr, true,
                                        32 * 1024, allow_exact, Via());
    EXPECT_FALSE(r.error) << r.error.text();
  }
  auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // In a query the colons of the address are percent-encoded as %3A, while the ipinfo path further
  // down keeps them as they are.
  EXPECT_EQ(reqs[0].query, "ip=2001%3Adb8%3A%3A1");
  EXPECT_EQ(reqs[0].headers.Get("Origin"), "https://ipstack.test");
  EXPECT_EQ(reqs[0].headers.Get("Referer"), "https://ipstack.test/");
  EXPECT_EQ(reqs[1].path, "/widget/demo/2001:db8::1");
  EXPECT_FALSE(reqs[1].headers.Has("Origin"));
  // Each host is looked up once, in request order and without its port; ipstack.test is absent
  // because it is never contacted.
  EXPECT_EQ(net.Lookups(), (std::vector<std::string>{"dashboard.ipstack.test", "ipinfo.test"}));
}

TEST_F(ClientTest, EgressCountryReadsTheGeolocationAnswer) {
  auto plain = testing::TestServer::Start({.tls = false});
  plain->Handle("/json/", Reply(200, R"({"status":"success","country":"Netherlands","countryCode":"NL"})"));
  GeoProviderHosts hosts{.ip_api = fmt::format("ip-api.test:{}", plain->port())};
  auto country = EgressCountry(Context::Background(), "masque", Via(), hosts);
  ASSERT_TRUE(country.ok()) << country.error().text();
  EXPECT_EQ(*country, "NL");
  auto reqs = plain->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, std::string(kIpApiPath));

  // One byte over the limit, and blank: the size error has to come back as itself and not as a
  // failed lookup.
  plain->Handle("/json/", Reply(200, std::string(kEgressAnswerLimit + 1, ' ')));
  EXPECT_TRUE(Is(EgressCountry(Context::Background(), "masque", Via(), hosts).error(), ErrResponseTooLarge));
}

}  // namespace
}  // namespace norvale::network
