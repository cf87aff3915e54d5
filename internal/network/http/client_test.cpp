// The client against a real local HTTPS server: requests go out as written,
// bodies stream under the limit, failures keep status and headers, cancellation
// and the client's time limit end a call at once, nothing goes through a proxy,
// and every socket is checked, pinned and verified.
#include "internal/network/http/client.h"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "internal/network/http/analytics_client.h"
#include "internal/network/http/client_fixture.h"

namespace norvale::network {
namespace {

using testing::Gate;
using testing::Reply;
using testing::ReplyCutShort;
using testing::ReplyEndless;
using testing::ReplyRaw;
using testing::ReplySized;
using testing::ReplyStalled;

// A typical test registers a handler for a path, sends a request through a client, and compares
// the Response, what the sink collected and what the server recorded. The server and the loopback
// network belong to the fixture, which gtest builds anew for every test, so no counts carry over.
// MakeClient returns a new client on each call, so a test about connection reuse has to keep one.
// Tests that end a call midway use a second thread that waits for a sign of progress before it
// cancels or advances the clock.
TEST_F(ClientTest, SendsTheRequestExactlyAsGiven) {
  server->Handle("/enrol", Reply(200, "{}"));
  Request req{.method = "PATCH", .url = server->URL("/enrol?k=v", "api.norvale.test"), .body = R"({"key":"x"})"};
  req.headers.Add("x-lower-case", "kept");
  // Two values under one name have to arrive as two separate header lines, in this order; joining
  // them as "a, b" would fail the comparison of fields below.
  req.headers.Add("X-Multi", "a");
  req.headers.Add("X-Multi", "b");
  // An empty value needs care with libcurl, which takes "Name:" with nothing after it as an order
  // to leave the header out.
  req.headers.Add("X-Empty", "");
  req.headers.Add("Authorization", "Bearer t0k3n");
  Collect got;
  Response resp = MakeClient().Do(Context::Background(), req, 1024, got.Sink());
  ASSERT_FALSE(resp.error) << resp.error.text();
  EXPECT_EQ(got.body, "{}");

  auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "PATCH");
  EXPECT_EQ(r.target, "/enrol?k=v");
  EXPECT_EQ(r.version, "HTTP/1.1");
  EXPECT_EQ(r.body, R"({"key":"x"})");
  std::vector<Header::Field> sent;
  for (const auto& f : r.headers.Fields()) {
    // Host and Content-Length are added for the exchange itself and are not in req.headers, so
    // they are set aside. What is left must equal the caller's list in content and order, so an
    // extra header fails the test as surely as a missing one.
    if (!SameHeaderName(f.first, "Host") && !SameHeaderName(f.first, "Content-Length")) sent.push_back(f);
  }
  EXPECT_EQ(sent, req.headers.Fields()) << "no header of libcurl's own (Accept, Expect, a form Content-Type)";
  EXPECT_EQ(r.headers.Get("Host"), fmt::format("api.norvale.test:{}", server->port()));
  // The name in the URL went through the network's own resolver, and only once for the one
  // connection.
  EXPECT_EQ(net.Lookups(), std::vector<std::string>{"api.norvale.test"});
}

TEST_F(ClientTest, AnswerHeadersAreCaseInsensitiveWithSeveralValues) {
  server->Handle("/h", Reply(200, "ok", {{"set-cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"Content-Type", "text/plain"}}));
  Collect got;
  Response resp = MakeClient().Do(Context::Background(), {.url = server->URL("/h")}, 10, got.Sink());
  ASSERT_FALSE(resp.error) << resp.error.text();
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.status_text, "200 OK");
  // Values are gathered across both spellings of the name and keep their order of arrival.
  EXPECT_EQ(resp.headers.Values("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(resp.headers.Get("content-type"), "text/plain");
}

// Writes `n` pattern bytes without announcing a length: the client only learns
// the size by reading.
testing::Handler UnannouncedBody(std::size_t n) {
  // The size is captured by value because the handler runs on the server long after this function
  // has returned.
  return [n](const testing::RecordedRequest&, testing::ResponseWriter& w) {
    w.WriteHead(200);
    w.Write(testing::PatternBody(n));
  };
}

// The limit is inclusive: 100,000 bytes pass and 100,001 fail. Announced and unannounced lengths
// are both tried, since a Content-Length can be judged before reading while the other kind shows
// its size only as bytes arrive.
TEST_F(ClientTest, BodyLimitAtNAndNPlusOne) {
  constexpr std::int64_t kLimit = 100'000;
  struct Case {
    const char* name;
    testing::Handler handler;
    bool too_large;
  };
  const Case cases[] = {
      {.name = "announced, exactly the limit", .handler = ReplySized(kLimit), .too_large = false},
      {.name = "announced, one byte more", .handler = ReplySized(kLimit + 1), .too_large = true},
      {.name = "unannounced, exactly the limit", .handler = UnannouncedBody(kLimit), .too_large = false},
      {.name = "unannounced, one byte more", .handler = UnannouncedBody(kLimit + 1), .too_large = true},
      {.name = "empty body", .handler = ReplySized(0), .too_large = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->Handle("/doc", c.handler);
    Collect got;
    Response resp = MakeClient().Do(Context::Background(), {.url = server->URL("/doc")}, kLimit, got.Sink());
    EXPECT_EQ(resp.status, 200);
    // This holds for the failing cases too: the sink may have received part of an oversized body,
    // but never a byte past the limit.
    EXPECT_LE(static_cast<std::int64_t>(got.body.size()), kLimit);
    if (c.too_large) {
      EXPECT_TRUE(Is(resp.error, ErrResponseTooLarge));
      // The text is compared whole, so this error has to come back without any wrapping.
      EXPECT_EQ(resp.error.text(), "response exceeds size limit");
    } else {
      ASSERT_FALSE(resp.error) << resp.error.text();
      EXPECT_EQ(got.body, testing::PatternBody(got.body.size()));
      EXPECT_EQ(resp.body_bytes, static_cast<std::int64_t>(got.body.size()));
    }
  }
}

// One answer announces 100 MiB and the other never ends, both against a limit of 1 MiB. The sink
// only counts, so the test holds no body in memory.
TEST_F(ClientTest, EndlessAnswerStopsNearTheLimit) {
  constexpr std::int64_t kMiB = 1 << 20;
  server->Handle("/huge", ReplySized(100 * kMiB));
  server->Handle("/endless", ReplyEndless());
  for (const char* path : {"/huge", "/endless"}) {
    SCOPED_TRACE(path);
    std::int64_t seen = 0;
    Response resp = MakeClient().Do(Context::Background(), {.url = server->URL(path)}, kMiB,
                                    [&](std::string_view chunk) -> Error {
                                      seen += static_cast<std::int64_t>(chunk.size());
                                      return {};
                                    });
    EXPECT_TRUE(Is(resp.error, ErrResponseTooLarge)) << resp.error.text();
    EXPECT_LE(seen, kMiB);
  }
}

// Any answer but 200 fails with the sentinel wrapped around the status text, 204 included. The
// text prefers the phrase the server sent ("429 Slow Down") and falls back on the standard one
// when the status line has none.
TEST_F(ClientTest, FailureStatusKeepsStatusAndHeadersAndSkipsTheBody) {
  struct Case {
    const char* name;
    testing::Handler handler;
    std::string want_error;
  };
  const Case cases[] = {
      {.name = "429 with its headers",
       .handler = Reply(429, "slow down", {{"Retry-After", "30"}, {"X-RateLimit-Reset", "1700000000"}}),
       .want_error = "upstream HTTP request failed: 429 Too Many Requests"},
      {.name = "the server's own reason phrase",
       .handler = ReplyRaw("HTTP/1.1 429 Slow Down\r\nRetry-After: 30\r\nContent-Length: 0\r\n\r\n"),
       .want_error = "upstream HTTP request failed: 429 Slow Down"},
      {.name = "no reason phrase: the standard one",
       .handler = ReplyRaw("HTTP/1.1 429\r\nRetry-After: 30\r\nContent-Length: 0\r\n\r\n"),
       .want_error = "upstream HTTP request failed: 429 Too Many Requests"},
      {.name = "204 is no success either", .handler = Reply(204, "", {{"Retry-After", "30"}}),
       .want_error = "upstream HTTP request failed: 204 No Content"},
      {.name = "a failure with an endless body", .handler = [](const testing::RecordedRequest&, testing::ResponseWriter& w) {
         w.WriteHead(503, {{"Retry-After", "30"}});
         // Write returns false once the client has gone, which is what ends this loop. The case
         // therefore finishes only if the client drops the connection instead of draining the
         // body.
         while (w.Write(std::string(64 * 1024, 'x'))) {
         }
       },
       .want_error = "upstream HTTP request failed: 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->Handle("/x", c.handler);
    bool sink_called = false;
    Response resp = MakeClient().Do(Context::Background(), {.url = server->URL("/x")}, 1 << 20,
                                    [&](std::string_view) -> Error {
                                      sink_called = true;
                                      return {};
                                    });
    EXPECT_EQ(resp.error.text(), c.want_error);
    EXPECT_TRUE(Is(resp.error, ErrUpstreamStatus));
    // Every case sends Retry-After: 30, so one check shows that the headers survive each kind of
    // failure.
    EXPECT_EQ(resp.headers.Get("retry-after"), "30");
    EXPECT_FALSE(sink_called);
  }
}

// read_failure_body: a refusal's body reaches the sink under the same limit and
// the call still fails with the status; a redirect's body never does.
TEST_F(ClientTest, FailureBodyIsReadWhenAskedFor) {
  struct Case {
    const char* name;
    testing::Handler handler;
    std::int64_t limit = 1 << 20;
    std::string want_body;
    std::string want_error;
    // False where another error takes the place of the status error: a 403 with 33 bytes against a
    // limit of 32 ends with the size error, and ErrUpstreamStatus is no longer found in it.
    bool want_upstream = true;
  };
  const Case cases[] = {
      {.name = "400 with its explanation",
       .handler = Reply(400, R"({"success":false})"),
       .want_body = R"({"success":false})",
       .want_error = "upstream HTTP request failed: 400 Bad Request"},
      {.name = "a longer body than the limit",
       .handler = Reply(403, std::string(33, 'x')),
       .limit = 32,
       .want_error = "response exceeds size limit",
       .want_upstream = false},
      {.name = "a redirect that is not followed keeps its body back",
       .handler = Reply(302, "moved", {{"Location", "https://elsewhere.test/"}}),
       .want_error = "upstream HTTP request failed: 302 Found"},
      {.name = "200 as ever", .handler = Reply(200, "fine"), .want_body = "fine", .want_error = ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->Handle("/x", c.handler);
    Collect got;
    // The null policy follows no redirect, so the 302 is the final answer and its Location is
    // never contacted.
    Response resp = MakeClient(nullptr).Do(Context::Background(),
                                           {.method = "PATCH", .url = server->URL("/x"), .body = "{}", .read_failure_body = true},
                                           c.limit, got.Sink());
    EXPECT_EQ(resp.error.text(), c.want_error);
    // The 200 case has no error to classify.
    if (!c.want_error.empty()) {
      EXPECT_EQ(Is(resp.error, ErrUpstreamStatus), c.want_upstream);
    }
    // For the oversized 403 the expected body is empty, so the sink must not have been given any
    // part of it.
    EXPECT_EQ(got.body, c.want_body);
  }
}

// The answer promises 1000 bytes and delivers 400. The status stays 200 although the call failed,
// so a caller has to look at the error and not at the status alone.
TEST_F(ClientTest, BodyCutShortReturnsWhatCameAndTheError) {
  server->Handle("/cut", ReplyCutShort(1000, 400));
  Collect got;
  Response resp = MakeClient().Do(Context::Background(), {.url = server->URL("/cut")}, 1 << 20, got.Sink());
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(got.body, testing::PatternBody(400));
  ASSERT_TRUE(resp.error);
  EXPECT_TRUE(resp.error.text().starts_with("read response body: ")) << resp.error.text();
}

TEST_F(ClientTest, SinkErrorStopsTheTransfer) {
  server->Handle("/big", ReplyEndless());
  const Error disk_full = Error::Sentinel("write download: no space left on device");
  // The limit of 1 GiB is far above what is read here, so the sink's error is what ends the
  // transfer.
  Response resp = MakeClient().Do(Context::Background(), {.url = server->URL("/big")}, 1 << 30,
                                  [&](std::string_view) { return disk_full; });
  EXPECT_TRUE(resp.error.SameAs(disk_full));
}

TEST_F(ClientTest, CancellationMidBodyReturnsTheContextError) {
  // Nothing in this test opens the gate, so after the first 100 bytes the answer stalls and only
  // the cancellation can end the call.
  auto gate = std::make_shared<Gate>();
  server->Handle("/slow", ReplyStalled(1000, 100, gate));
  auto [ctx, cancel] = WithCancel(Context::Background());
  Event first_bytes;
  Collect got;
  std::thread canceller([&] {
    // Waiting for the sink to run guarantees that the cancellation falls in the middle of the
    // body, after the status and headers have arrived.
    first_bytes.Wait(Context::Background());
    cancel();
  });
  Response resp = MakeClient().Do(ctx, {.url = server->URL("/slow")}, 1 << 20, [&](std::string_view chunk) -> Error {
    got.body.append(chunk);
    first_bytes.Set();
    return {};
  });
  canceller.join();
  EXPECT_TRUE(Is(resp.error, ErrCanceled)) << resp.error.text();
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(got.body, testing::PatternBody(100));
}

TEST_F(ClientTest, CancellationBeforeTheAnswerReturnsTheContextError) {
  auto gate = std::make_shared<Gate>();
  // The handler holds the request without writing anything, so no status line exists when the
  // cancellation comes and the status stays 0.
  server->Handle("/never", [gate](const testing::RecordedRequest&, testing::ResponseWriter& w) { w.WaitFor(*gate); });
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // The request has reached the server by now, so the call is waiting for an answer and not
    // still connecting.
    server->WaitForRequests(1);
    cancel();
  });
  Response resp = MakeClient().Do(ctx, {.url = server->URL("/never")}, 10, nullptr);
  canceller.join();
  // Stricter than the test in mid-body: with no body being read, the context's error must come
  // back as it is, with nothing wrapped around it.
  EXPECT_TRUE(resp.error.SameAs(ErrCanceled)) << resp.error.text();
  EXPECT_EQ(resp.status, 0);
}

TEST_F(ClientTest, ClientTimeLimitRunsOnTheContextsClock) {
  auto gate = std::make_shared<Gate>();
  server->Handle("/slow", ReplyStalled(1000, 100, gate));
  FakeClock clock;
  std::thread advancer([&] {
    // The clock may move only once the call is under way. Advanced earlier, it would merely shift
    // the start, and the deadline would still lie a full time limit ahead.
    server->WaitForRequests(1);
    clock.Advance(kClientTimeout);
  });
  Response resp = MakeClient().Do(Context::Background(clock), {.url = server->URL("/slow")}, 1 << 20, nullptr);
  advancer.join();
  EXPECT_TRUE(Is(resp.error, ErrDeadlineExceeded)) << resp.error.text();
  // The limit of 75 seconds is printed as 1m15s. The test does not wait that long, as only the
  // fake clock moves.
  EXPECT_NE(resp.error.text().find("client time limit 1m15s"), std::string::npos) << resp.error.text();
}

// Sets the proxy variables for one test and restores them after.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy) {
    for (const char* name : kNames) {
      const char* old = std::getenv(name);
      // The old value is copied before setenv can overwrite the memory getenv points to. An absent
      // value is kept apart from an empty one, so that the destructor can unset a variable that
      // was not there before.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name, proxy.c_str(), 1);
    }
  }
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // Both spellings are set because libcurl reads only the lower-case http_proxy but accepts the
  // others in either case.
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ClientTest, ProxyEnvironmentIsIgnored) {
  auto proxy = testing::TestServer::Start({.tls = false});
  // A plain HTTP destination is needed beside the TLS one because http and https URLs take their
  // proxy from different variables.
  auto plain = testing::TestServer::Start({.tls = false});
  server->Handle("/doc", Reply(200, "tls"));
  plain->Handle("/doc", Reply(200, "plain"));
  ProxyEnvironment env(proxy->Origin());
  for (const auto& url : {server->URL("/doc"), plain->URL("/doc")}) {
    Collect got;
    Response resp = MakeClient().Do(Context::Background(), {.url = url}, 100, got.Sink());
    EXPECT_FALSE(resp.error) << resp.error.text();
  }
  // Counting connections and not requests also catches a CONNECT attempt that never became a
  // request.
  EXPECT_EQ(proxy->Connections(), 0);
  EXPECT_EQ(server->Requests().size(), 1u);
  EXPECT_EQ(plain->Requests().size(), 1u);
}

TEST_F(ClientTest, PeersAreAlwaysVerified) {
  server->Handle("/doc", Reply(200, "x"));
  // The system's trust store does not know the run-time CA.
  Client system_trust(net.Source(), ClientOptions{.redirect = ServiceRedirectPolicy()});
  Response untrusted = system_trust.Do(Context::Background(), {.url = server->URL("/doc")}, 10, nullptr);
  EXPECT_TRUE(untrusted.error);
  EXPECT_EQ(untrusted.status, 0);
  // A name the certificate does not carry.
  Response wrong_name = MakeClient().Do(Context::Background(), {.url = server->URL("/doc", "evil.example")}, 10, nullptr);
  EXPECT_TRUE(wrong_name.error);
  EXPECT_EQ(wrong_name.status, 0);
  // Both failures came before any HTTP was sent, so a peer that is not verified never sees the
  // request or its headers.
  EXPECT_TRUE(server->Requests().empty());
}

TEST_F(ClientTest, TransportAndResolverFailures) {
  const Error no_adapter = Error::Sentinel("discover underlying network: no physical default route");
  // The source fails before there is anything to dial with, and its error is the call's error.
  Client no_transport = Client::ForTesting([&](const Context&) -> Result<Transport> { return no_adapter; },
                                           ClientOptions{.redirect = ServiceRedirectPolicy()}, server->ca_pem());
  Response a = no_transport.Do(Context::Background(), {.url = server->URL("/doc")}, 10, nullptr);
  EXPECT_TRUE(a.error.SameAs(no_adapter)) << "passed on unchanged, got " << a.error.text();

  net.Fail("gone.norvale.test");
  Response b = MakeClient().Do(Context::Background(), {.url = server->URL("/doc", "gone.norvale.test")}, 10, nullptr);
  EXPECT_NE(b.error.text().find("lookup gone.norvale.test: "), std::string::npos) << b.error.text();

  // An address literal needs no lookup but still has to be IPv4.
  Response c = MakeClient().Do(Context::Background(), {.url = "https://[::1]:1/doc"}, 10, nullptr);
  EXPECT_NE(c.error.text().find("no IPv4 address"), std::string::npos) << c.error.text();
  EXPECT_TRUE(server->Requests().empty());
}

TEST_F(ClientTest, SocketsArePinnedAndGuarded) {
  server->Handle("/doc", Reply(200, "x"));
  // Pinned to lo, the fixture answers.
  Response pinned = MakeClient().Do(Context::Background(), {.url = server->URL("/doc")}, 10, nullptr);
  EXPECT_FALSE(pinned.error) << pinned.error.text();

  // Pinned to an interface that does not exist, the same connection goes nowhere.
  Transport missing = net.transport();
  // The rest of the transport is a copy of the working one, so the failure can come only from the
  // pin.
  missing.interface_index = 999'999;
  Client to_missing = Client::ForTesting([missing](const Context&) -> Result<Transport> { return missing; },
                                         ClientOptions{.redirect = ServiceRedirectPolicy()}, server->ca_pem());
  Response unpinnable = to_missing.Do(Context::Background(), {.url = server->URL("/doc")}, 10, nullptr);
  EXPECT_NE(unpinnable.error.text().find("Failed to connect"), std::string::npos) << unpinnable.error.text();
  EXPECT_EQ(unpinnable.status, 0);

  // Outside loopback, the destination guard of test builds refuses the address.
  net.Map("outside.norvale.test", "192.0.2.1");
  // The address is from a range reserved for documentation. The error must name it, which shows
  // that the lookup succeeded and the refusal came afterwards.
  Response outside = MakeClient().Do(Context::Background(), {.url = server->URL("/doc", "outside.norvale.test")}, 10, nullptr);
  EXPECT_NE(outside.error.text().find("192.0.2.1"), std::string::npos) << outside.error.text();
  // Only the first, correctly pinned call got through.
  EXPECT_EQ(server->Requests().size(), 1u);
}

TEST_F(ClientTest, ConnectionsAreReusedUntilClosed) {
  server->Handle("/doc", Reply(200, "x"));
  // One client is kept for all the calls because idle connections belong to it. Three calls share
  // one connection, and the fourth, made after the close, opens the second.
  Client client = MakeClient();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(client.Do(Context::Background(), {.url = server->URL("/doc")}, 10, nullptr).error);
  }
  EXPECT_EQ(server->Connections(), 1);
  client.CloseIdleConnections();
  EXPECT_FALSE(client.Do(Context::Background(), {.url = server->URL("/doc")}, 10, nullptr).error);
  EXPECT_EQ(server->Connections(), 2);
}

TEST_F(ClientTest, AnalyticsClientServesTwoUsersAtOnce) {
  server->Handle("/upload", Reply(200, "ok"));
  Client shared = AnalyticsClient(Via());
  EXPECT_EQ(shared.timeout(), kAnalyticsTimeout);
  constexpr int kPerUser = 20;
  auto user = [&](int id) {
    for (int i = 0; i < kPerUser; ++i) {
      Collect got;
      // Bodies run from "1-0" to "2-19", so every upload is distinct.
      Request req{.method = "POST", .url = server->URL("/upload"), .body = fmt::format("{}-{}", id, i)};
      Response resp = shared.Do(Context::Background(), req, 100, got.Sink());
      EXPECT_FALSE(resp.error) << resp.error.text();
      EXPECT_EQ(got.body, "ok");
    }
  };
  // Both threads use the client and the lambda by reference, so they are joined before either goes
  // out of scope.
  std::thread a(user, 1), b(user, 2);
  a.join();
  b.join();
  // 40 requests in all: none lost and none sent twice.
  EXPECT_EQ(server->Requests().size(), 2u * kPerUser);
}

}  // namespace
}  // namespace norvale::network
