// Each redirect policy, hop by hop, against real redirect chains: how many hops
// pass, which schemes and targets are refused, how methods and bodies change,
// and that credentials stay with their origin.
#include <gtest/gtest.h>

#include "internal/network/http/analytics_client.h"
#include "internal/network/http/client_fixture.h"
#include "internal/network/http/fetch.h"

namespace norvale::network {
namespace {

using testing::Reply;
using testing::ReplyRedirect;

// /hop/1 -> /hop/2 -> ... -> /hop/n -> /final on `server`, relative Locations.
void Chain(testing::TestServer& server, int redirects, int status = 302) {
  // With redirects = 3, /hop/1 leads to /hop/2, /hop/2 to /hop/3 and /hop/3 to /final, so arriving
  // takes four requests: one more than there are redirects.
  for (int i = 1; i <= redirects; ++i) {
    std::string next = i == redirects ? "/final" : fmt::format("/hop/{}", i + 1);
    server.Handle(fmt::format("/hop/{}", i), ReplyRedirect(status, next));
  }
  server.Handle("/final", Reply(200, "arrived"));
}

// Both sides of the limit: four redirects need five requests and arrive, while with five the last
// hop is refused because five requests have already been made.
TEST_F(ClientTest, ServicePolicyFollowsFourHttpsRedirectsAndRefusesTheFifth) {
  struct Case {
    int redirects;
    std::string want_error;
  };
  const Case cases[] = {{.redirects = 4, .want_error = ""}, {.redirects = 5, .want_error = "redirect limit exceeded"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirects);
    // Each case gets its own server, so the request count checked below starts at zero.
    auto fresh = testing::TestServer::Start();
    Chain(*fresh, c.redirects);
    Collect got;
    Response resp = MakeClient().Do(Context::Background(), {.url = fresh->URL("/hop/1")}, 100, got.Sink());
    if (c.want_error.empty()) {
      ASSERT_FALSE(resp.error) << resp.error.text();
      EXPECT_EQ(got.body, "arrived");
      // The response names the URL that answered in the end, not the one first asked for.
      EXPECT_EQ(resp.url, fresh->URL("/final"));
    } else {
      EXPECT_TRUE(Is(resp.error, ErrRedirectLimitExceeded));
      EXPECT_TRUE(resp.error.text().ends_with(": " + c.want_error)) << resp.error.text();
      // A refused redirect is reported as a failed call, so the 302 that led to it does not show
      // up as the status.
      EXPECT_EQ(resp.status, 0);
      EXPECT_EQ(fresh->Requests().size(), 5u) << "the fifth target is never asked";
    }
  }
}

// The first URL is https and only the redirect target is plain http, so the failure can come from
// nothing but the policy's check of the hop.
TEST_F(ClientTest, ServicePolicyRefusesAnHttpHop) {
  auto plain = testing::TestServer::Start({.tls = false});
  plain->Handle("/final", Reply(200, "plain"));
  server->Handle("/start", ReplyRedirect(302, plain->URL("/final")));
  Response resp = MakeClient().Do(Context::Background(), {.url = server->URL("/start")}, 100, nullptr);
  EXPECT_TRUE(Is(resp.error, ErrRedirectMustUseHTTPS)) << resp.error.text();
  EXPECT_TRUE(resp.error.text().ends_with(": redirect must use HTTPS"));
  // Counting connections rather than requests shows that the refusal comes before a socket is even
  // opened to the target.
  EXPECT_EQ(plain->Connections(), 0);
}

TEST_F(ClientTest, EveryHopResolvesThroughTheTransport) {
  // Both names lead to the same test server; only the host in the URL differs, which is enough to
  // make the lookups tell the hops apart.
  server->Handle("/a", ReplyRedirect(301, server->URL("/b", "b.norvale.test")));
  server->Handle("/b", ReplyRedirect(308, "/c"));
  server->Handle("/c", Reply(200, "c"));
  Collect got;
  Response resp = MakeClient().Do(Context::Background(), {.url = server->URL("/a", "a.norvale.test")}, 10, got.Sink());
  ASSERT_FALSE(resp.error) << resp.error.text();
  EXPECT_EQ(got.body, "c");
  // Three requests give three lookups. The relative redirect to /c stays on b.norvale.test, and
  // that name is looked up again instead of being remembered from the hop before.
  EXPECT_EQ(net.Lookups(), (std::vector<std::string>{"a.norvale.test", "b.norvale.test", "b.norvale.test"}));
}

TEST_F(ClientTest, AllowListSeesEveryFullTargetUrl) {
  server->Handle("/allowed", ReplyRedirect(302, "/elsewhere?q=1"));
  server->Handle("/elsewhere", Reply(200, "no"));
  std::vector<std::string> asked;
  // Records each URL it is asked about, so the test can check the order and the exact text as well
  // as the verdict.
  AllowFunc only_one = [&](std::string_view url) {
    asked.emplace_back(url);
    return url == server->URL("/allowed");
  };
  FetchResult r = FetchAllowed(Context::Background(), server->URL("/allowed"), true, 100, only_one, Via());
  EXPECT_TRUE(Is(r.error, ErrResourceRedirectNotAllowed)) << r.error.text();
  // The starting URL goes through the allow function too, and the relative Location arrives as a
  // full URL with its query kept.
  EXPECT_EQ(asked, (std::vector<std::string>{server->URL("/allowed"), server->URL("/elsewhere?q=1")}));
  EXPECT_EQ(server->Requests().size(), 1u);

  // An allowed hop still meets the service policy.
  auto plain = testing::TestServer::Start({.tls = false});
  server->Handle("/to-http", ReplyRedirect(302, plain->URL("/x")));
  // Here the allow function accepts everything, so the refusal of the http target must come from
  // the policy that runs after it.
  FetchResult http = FetchAllowed(Context::Background(), server->URL("/to-http"), true, 100,
                                  [](std::string_view) { return true; }, Via());
  EXPECT_TRUE(Is(http.error, ErrRedirectMustUseHTTPS)) << http.error.text();

  // A refused URL is refused before any network work.
  std::size_t before = server->Requests().size();
  // Lookups are compared as well as requests, since resolving a name would already be network work
  // even if no request followed.
  auto lookups = net.Lookups().size();
  FetchResult refused = FetchAllowed(Context::Background(), server->URL("/nope"), true, 100,
                                     [](std::string_view) { return false; }, Via());
  EXPECT_EQ(refused.error.text(), "resource URL is not allowed");
  EXPECT_EQ(server->Requests().size(), before);
  EXPECT_EQ(net.Lookups().size(), lookups);
}

TEST_F(ClientTest, TunnelFetchRefusesEveryRedirect) {
  auto plain = testing::TestServer::Start({.tls = false});
  // The reply redirects to its own path, so a client that followed it would come back here and the
  // request count at the end would be above one.
  plain->Handle("/json/", ReplyRedirect(307, "/json/"));
  FetchResult r = FetchTunnel(Context::Background(), plain->URL("/json/"), "masque", 1000, Via());
  EXPECT_TRUE(Is(r.error, ErrTunnelRedirectNotAllowed));
  EXPECT_TRUE(r.error.text().ends_with(": tunnel geo redirects are not allowed")) << r.error.text();
  EXPECT_EQ(plain->Requests().size(), 1u);
}

// Nine redirects make ten requests and pass, the last of them down to plain http, which the
// service policy would refuse. The tenth redirect fails.
TEST_F(ClientTest, AnalyticsClientFollowsThePlatformDefault) {
  auto plain = testing::TestServer::Start({.tls = false});
  plain->Handle("/final", Reply(200, "plain"));
  Chain(*server, 8);
  // Replaces the 200 that Chain set for /final, turning the end of the eight-hop chain into one
  // more redirect.
  server->Handle("/final", ReplyRedirect(302, plain->URL("/final")));  // the ninth, to http
  Client analytics = AnalyticsClient(Via());
  Collect got;
  Response nine = analytics.Do(Context::Background(), {.url = server->URL("/hop/1")}, 100, got.Sink());
  ASSERT_FALSE(nine.error) << nine.error.text();
  EXPECT_EQ(got.body, "plain");

  auto ten = testing::TestServer::Start();
  Chain(*ten, 10);
  Response refused = analytics.Do(Context::Background(), {.url = ten->URL("/hop/1")}, 100, nullptr);
  // This refusal has no sentinel to compare with, so the test can only match the end of its text.
  EXPECT_TRUE(refused.error.text().ends_with(": stopped after 10 redirects")) << refused.error.text();

  // Only one request has been made at this point, so the hop passes the count and is stopped by
  // its scheme.
  server->Handle("/ftp", ReplyRedirect(302, "ftp://127.0.0.1/file"));
  Response ftp = analytics.Do(Context::Background(), {.url = server->URL("/ftp")}, 100, nullptr);
  EXPECT_TRUE(ftp.error.text().ends_with(": unsupported protocol scheme \"ftp\"")) << ftp.error.text();
}

// A POST turns into a GET without a body after 301, 302 and 303, but is repeated unchanged after
// 307 and 308.
TEST_F(ClientTest, RedirectStatusDecidesMethodAndBody) {
  struct Case {
    int status;
    std::string want_method, want_body;
  };
  const Case cases[] = {
      {.status = 301, .want_method = "GET", .want_body = ""},
      {.status = 302, .want_method = "GET", .want_body = ""},
      {.status = 303, .want_method = "GET", .want_body = ""},
      {.status = 307, .want_method = "POST", .want_body = "payload"},
      {.status = 308, .want_method = "POST", .want_body = "payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto fresh = testing::TestServer::Start();
    fresh->Handle("/submit", ReplyRedirect(c.status, "/landing"));
    fresh->Handle("/landing", Reply(200, "ok"));
    Request req{.method = "POST", .url = fresh->URL("/submit"), .body = "payload"};
    req.headers.Add("Content-Type", "text/plain");
    Response resp = MakeClient().Do(Context::Background(), req, 10, nullptr);
    ASSERT_FALSE(resp.error) << resp.error.text();
    auto reqs = fresh->Requests();
    // Stops the case here if the redirect was not followed, because reqs[1] below would then be
    // out of range.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, c.want_method);
    EXPECT_EQ(reqs[1].body, c.want_body);
    // Content-Type describes the body, so it has to disappear together with it and stay when the
    // body is sent again.
    EXPECT_EQ(reqs[1].headers.Has("Content-Type"), !c.want_body.empty());
  }
}

// The path is /same and /next on the first server, /x on the other, then /back on the first: three
// redirects, which is within the service limit.
TEST_F(ClientTest, BearerTokenNeverLeavesItsOrigin) {
  auto other = testing::TestServer::Start();
  other->Handle("/x", ReplyRedirect(302, server->URL("/back")));
  server->Handle("/same", ReplyRedirect(302, "/next"));
  server->Handle("/next", ReplyRedirect(302, other->URL("/x")));
  server->Handle("/back", Reply(200, "ok"));
  Request req{.url = server->URL("/same")};
  req.headers.Add("Authorization", "Bearer secret");
  // An ordinary header travels along as a control: it shows that the token is removed on purpose
  // and not because all headers are lost.
  req.headers.Add("X-Kept", "yes");
  Response resp = MakeClient().Do(Context::Background(), req, 10, nullptr);
  ASSERT_FALSE(resp.error) << resp.error.text();
  auto mine = server->Requests();
  auto theirs = other->Requests();
  ASSERT_EQ(mine.size(), 3u);
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(mine[1].headers.Get("Authorization"), "Bearer secret") << "same origin keeps it";
  EXPECT_FALSE(theirs[0].headers.Has("Authorization"));
  EXPECT_EQ(theirs[0].headers.Get("X-Kept"), "yes");
  // mine[2] is the request for /back. Returning to the first origin does not bring the token back,
  // since the redirect there was chosen by the other server.
  EXPECT_FALSE(mine[2].headers.Has("Authorization")) << "once dropped, not restored";
}

}  // namespace
}  // namespace norvale::network
