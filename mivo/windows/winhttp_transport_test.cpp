/*
 * Tests the transport at three depths: the URL and time-out helpers alone, the send loop against a
 * scripted exchange, and whole sends to a loopback HTTPS server. In the scripted tests a lambda
 * plays one attempt: it may move the fixture's clock, then returns the result the loop has to act
 * on, while the settings it was given are kept for later assertions. The transport reads that same
 * clock, so deadlines pass without waiting. The loopback tests judge by what the server or proxy
 * recorded as well as by the result returned.
 */
#include "mivo/windows/winhttp_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "testing/https/replies.h"
#include "testing/https/test_server.h"

namespace mivo::windows {
namespace {

using namespace std::chrono_literals;
using norvale::testing::RecordedRequest;
using norvale::testing::Reply;
using norvale::testing::ResponseWriter;
using norvale::testing::TestServer;

// Dereferences the new request without a check, so the arguments must be ones http_request_new
// accepts.
HttpRequest get(std::string url, HttpHeaderList headers = {}) {
  return *http_request_new(HttpMethod::get, std::move(url), std::move(headers), {});
}

TEST(TransportUrlTest, Table) {
  using P = PlainHttpPolicy;
  struct Case {
    std::string url;
    P policy;
    // nullopt means the URL must be refused under this policy.
    std::optional<TransportTarget> want;
  };
  // The accepted rows pin down the defaults and what stays untouched: port 443 or 80 by scheme,
  // "/" for a missing path, "/?q=1" when a query follows the host directly, and dot segments left
  // as written. Under the loopback policy a literal address passes but "localhost" does not, since
  // a name could resolve to anything. 65536 is one above the largest port.
  const std::vector<Case> cases = {
      {"https://api.example.test/v1/x?a=b", P::https_only, TransportTarget{true, "api.example.test", 443, "/v1/x?a=b"}},
      {"https://api.example.test", P::https_only, TransportTarget{true, "api.example.test", 443, "/"}},
      {"https://api.example.test?q=1", P::https_only, TransportTarget{true, "api.example.test", 443, "/?q=1"}},
      {"HTTPS://h:8443/a/../b/./c", P::https_only, TransportTarget{true, "h", 8443, "/a/../b/./c"}},
      {"https://[::1]:9/", P::https_only, TransportTarget{true, "[::1]", 9, "/"}},
      {"http://127.0.0.1:8080/x", P::loopback, TransportTarget{false, "127.0.0.1", 8080, "/x"}},
      {"http://[::1]/x", P::loopback, TransportTarget{false, "[::1]", 80, "/x"}},
      {"http://localhost/x", P::loopback, std::nullopt},
      {"http://127.0.0.1/x", P::https_only, std::nullopt},
      {"http://example.com/x", P::any_host, TransportTarget{false, "example.com", 80, "/x"}},
      {"https://a b/", P::any_host, std::nullopt},
      {"https://h/\xc3\xa9", P::any_host, std::nullopt},
      {"https://h/x#frag", P::any_host, std::nullopt},
      {"https://user:pass@h/", P::any_host, std::nullopt},
      {"https://user@h/", P::any_host, std::nullopt},
      {"ftp://h/", P::any_host, std::nullopt},
      {"https:///x", P::any_host, std::nullopt},
      {"https://h:65536/", P::any_host, std::nullopt},
      {"https://h:x/", P::any_host, std::nullopt},
      {"", P::any_host, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(transport_check_url(c.url, c.policy), c.want) << c.url;
}

// The result is the smaller of the two durations in whole milliseconds, kept between 1 and
// 2'147'483'647.
TEST(TransportUrlTest, TimeoutArithmetic) {
  EXPECT_EQ(transport_timeout_ms(120s, 10s), 10'000U);
  // 3'500'999 us is 3500.999 ms; the fraction is cut off, not rounded, so the time-out does not
  // run past the time given.
  EXPECT_EQ(transport_timeout_ms(3'500'999us, 20s), 3'500U);
  EXPECT_EQ(transport_timeout_ms(500us, 20s), 1U);  // never 0
  EXPECT_EQ(transport_timeout_ms(0ns, 20s), 1U);
  // A year is 31'536'000'000 ms, which does not fit a signed 32-bit integer, so the largest such
  // value is returned instead of a wrapped one.
  EXPECT_EQ(transport_timeout_ms(std::chrono::hours(24 * 365), std::chrono::hours(24 * 365)), 2'147'483'647U);
}

// A scripted exchange on a clock the test moves.
class FakeExchange final : public TransportExchange {
 public:
  // One entry per expected attempt, used up from the front.
  std::deque<std::function<AttemptResult(const AttemptSettings&)>> script;
  std::vector<AttemptSettings> seen;
  AttemptResult perform(const TransportTarget&, const HttpRequest&, std::string_view,
                        const AttemptSettings& s) override {
    // Recorded before the script is looked at, so an attempt the script did not foresee still
    // counts in `seen`.
    seen.push_back(s);
    // An unforeseen attempt ends as an ordinary error instead of reading the front of an empty
    // deque, which is undefined.
    if (script.empty()) return {.error = AttemptError::other};
    // Moved out first because pop_front destroys the stored function, which must still be alive
    // when it is called below.
    auto next = std::move(script.front());
    script.pop_front();
    return next(s);
  }
};

// `head` is the raw header lines, each ended by CRLF, with no status line. `error` keeps its
// default, which the transport takes as an attempt that got an answer.
AttemptResult answer(std::uint32_t status, std::string head = {}, std::string body = {}, bool offers = false) {
  return {.status = status, .head = std::move(head), .body = Bytes(body.begin(), body.end()),
          .proxy_offers_negotiate_or_ntlm = offers};
}

class TransportMachineTest : public ::testing::Test {
 protected:
  // Builds a new transport for the call from whatever `exchange_` points to at that moment, so a
  // test that runs several cases swaps in a new exchange before calling this.
  TransportResult send(std::string url = "https://api.example.test/x") {
    WinHttpTransport t(PlainHttpPolicy::https_only, exchange_, TransportTimeouts{},
                       [this] { return now_.load(); });
    return t.send(get(std::move(url)));
  }
  // A response gives a default-made fault, where std::get would throw.
  static TransportFault fault_of(const TransportResult& r) {
    return std::holds_alternative<TransportFault>(r) ? std::get<TransportFault>(r) : TransportFault{};
  }
  std::shared_ptr<FakeExchange> exchange_ = std::make_shared<FakeExchange>();
  // Starts at 1000 s. It is not reset between the cases of one test, so scripts add to the current
  // value instead of setting an absolute one.
  std::atomic<std::chrono::nanoseconds> now_{std::chrono::nanoseconds(1'000'000'000'000)};
};

TEST_F(TransportMachineTest, FirstAttemptSettingsAndResponse) {
  exchange_->script.push_back([](const AttemptSettings&) {
    return answer(200, "Content-Type: text/plain\r\nContent-Length: 2\r\nX-A: 1\r\nX-A: 2\r\n", "ok");
  });
  const TransportResult r = send();
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(r));
  const HttpResponse& response = std::get<HttpResponse>(r);
  EXPECT_EQ(response.status, 200);
  // Names come out in lower case, and the two X-A lines are joined with a comma in the order they
  // arrived.
  EXPECT_EQ(response.headers, (HttpHeaderList{{"content-type", "text/plain"}, {"content-length", "2"}, {"x-a", "1,2"}}));
  ASSERT_EQ(exchange_->seen.size(), 1U);
  // The first attempt goes out plain, on the shared session; the proxy tests below show what turns
  // these three flags on.
  EXPECT_FALSE(exchange_->seen[0].keep_alive);
  EXPECT_FALSE(exchange_->seen[0].proxy_auth);
  EXPECT_FALSE(exchange_->seen[0].private_session);
  // Nothing of the total is spent yet, so the default limits of 10 s and 20 s apply in full.
  EXPECT_EQ(exchange_->seen[0].connect_ms, 10'000U);
  EXPECT_EQ(exchange_->seen[0].read_write_ms, 20'000U);
}

TEST_F(TransportMachineTest, ResendMachine) {
  struct Case {
    std::string name;
    // How many attempts ask for a resend before the 204 is offered.
    int resends;
    std::optional<TransportFaultKind> fault;
    bool past_deadline = false;
  };
  // A send gets three attempts in all. Two resends therefore still reach the 204, while a third
  // uses up the last attempt, and the clock then decides between failure and timeout.
  const std::vector<Case> cases = {
      {"once", 1, std::nullopt},
      {"twice", 2, std::nullopt},
      {"three times fails", 3, TransportFaultKind::failure},
      {"three times after the deadline", 3, TransportFaultKind::timeout, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exchange_ = std::make_shared<FakeExchange>();
    for (int i = 0; i < c.resends; ++i) {
      // `i` is copied because the loop changes it before the lambda runs; `c` may be a reference
      // because send() is called within the same pass of the outer loop.
      exchange_->script.push_back([this, &c, i](const AttemptSettings&) {
        // The time spent shrinks the next send's time-outs.
        now_.store(now_.load() + (c.past_deadline && i == 2 ? 200s : 30s));
        return AttemptResult{.error = AttemptError::resend};
      });
    }
    exchange_->script.push_back([](const AttemptSettings&) { return answer(204); });
    const TransportResult r = send();
    if (c.fault) {
      EXPECT_EQ(fault_of(r).kind, *c.fault);
    } else {
      ASSERT_TRUE(std::holds_alternative<HttpResponse>(r));
      EXPECT_EQ(std::get<HttpResponse>(r).status, 204);
    }
    // One resend gives 2 attempts, two give 3, and three also give 3, because the fourth is not
    // made.
    EXPECT_EQ(exchange_->seen.size(), std::min<std::size_t>(static_cast<std::size_t>(c.resends) + 1, 3));
    if (exchange_->seen.size() >= 3) {
      // Two resends took 60 s of the 120 s: the connect time-out stays 10 s, and
      // what is left bounds nothing yet.
      EXPECT_EQ(exchange_->seen[2].read_write_ms, 20'000U);
    }
  }
}

TEST_F(TransportMachineTest, ErrorMapping) {
  struct Case {
    std::string name;
    AttemptResult result;
    // How far the clock moves while the attempt runs.
    std::chrono::nanoseconds spent;
    TransportFault want;
  };
  // The same `other` error is a failure at 119 s and a timeout at 121 s, on either side of the 120
  // s total. 70000 is above 65535, so it cannot be reported as a status and the fault carries 0. A
  // declared length of 1048577 is refused although the body here is empty, and 9 bytes against a
  // declared 10 count as a broken answer, not a short success.
  const std::vector<Case> cases = {
      {"time-out", {.error = AttemptError::timeout}, 1s, {TransportFaultKind::timeout, 0}},
      {"other before the deadline", {.error = AttemptError::other}, 119s, {TransportFaultKind::failure, 0}},
      {"other after the deadline", {.error = AttemptError::other}, 121s, {TransportFaultKind::timeout, 0}},
      {"too large", {.error = AttemptError::too_large, .status = 503}, 1s, {TransportFaultKind::too_large, 503}},
      {"status above 16 bits", answer(70000), 1s, {TransportFaultKind::failure, 0}},
      {"declared 1 MiB + 1", answer(200, "Content-Length: 1048577\r\n"), 1s, {TransportFaultKind::too_large, 200}},
      {"declared 10, got 9", answer(200, "Content-Length: 10\r\n", "123456789"), 1s,
       {TransportFaultKind::failure, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exchange_ = std::make_shared<FakeExchange>();
    exchange_->script.push_back([this, &c](const AttemptSettings&) {
      now_.store(now_.load() + c.spent);
      return c.result;
    });
    // Compares the whole fault, so the status it carries is checked along with its kind.
    EXPECT_EQ(fault_of(send()), c.want);
  }
  // A declared length on a 204 or 304 counts for nothing.
  for (const std::uint32_t status : {204U, 304U}) {
    // HTTP gives these two statuses no body, so an empty one is complete here, where a 200 with
    // the same header would be 10 bytes short.
    exchange_ = std::make_shared<FakeExchange>();
    exchange_->script.push_back([status](const AttemptSettings&) { return answer(status, "Content-Length: 10\r\n"); });
    EXPECT_TRUE(std::holds_alternative<HttpResponse>(send()));
  }
}

TEST_F(TransportMachineTest, NoSendAfterTheDeadline) {
  exchange_->script.push_back([this](const AttemptSettings&) {
    // Spends exactly the total, which shows that a deadline just reached already counts as passed.
    now_.store(now_.load() + 120s);
    return AttemptResult{.error = AttemptError::resend};
  });
  EXPECT_EQ(fault_of(send()).kind, TransportFaultKind::timeout);
  // A second attempt would be recorded even with the script empty, so this count shows that the
  // loop stopped before sending.
  EXPECT_EQ(exchange_->seen.size(), 1U);
}

TEST_F(TransportMachineTest, ProxyAuthenticationMachine) {
  struct Case {
    std::string name;
    std::vector<AttemptResult> answers;
    std::string url;
    std::uint16_t status;
    std::size_t sends;
  };
  const AttemptResult basic = answer(407, "Proxy-Authenticate: Basic realm=\"x\"\r\n");
  // The fake exchange does not read the header, so the offer must be stated through the last
  // argument as well.
  const AttemptResult ntlm = answer(407, "Proxy-Authenticate: NTLM\r\n", {}, true);
  // Each row queues the answers in order; `sends` counts the attempts that may consume them. In
  // the "every time" row that is the first attempt and three private ones, so the 200 behind them
  // stays unused, and one attempt too many would show as a 200 in place of the 407.
  const std::vector<Case> cases = {
      {"Basic only: the 407 is the answer", {basic}, "https://h/", 407, 1},
      {"NTLM, then accepted", {ntlm, answer(200)}, "https://h/", 200, 2},
      {"NTLM, one more challenge", {ntlm, ntlm, answer(200)}, "https://h/", 200, 3},
      // The private attempt answers at most twice more, then returns the 407.
      {"NTLM every time", {ntlm, ntlm, ntlm, ntlm, answer(200)}, "https://h/", 407, 4},
      {"plain HTTP never answers", {ntlm}, "http://127.0.0.1/", 407, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exchange_ = std::make_shared<FakeExchange>();
    for (const AttemptResult& a : c.answers) exchange_->script.push_back([a](const AttemptSettings&) { return a; });
    // Made here and not through send(), whose https_only policy would refuse the plain HTTP row
    // before the exchange is reached.
    WinHttpTransport t(PlainHttpPolicy::loopback, exchange_, TransportTimeouts{}, [this] { return now_.load(); });
    const TransportResult r = t.send(get(c.url));
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(r));
    EXPECT_EQ(std::get<HttpResponse>(r).status, c.status);
    // Fatal on mismatch, because the loop below indexes `seen` up to this count.
    ASSERT_EQ(exchange_->seen.size(), c.sends);
    // Starts at 1 because the first attempt uses the shared session. NTLM authenticates a
    // connection, not a request, so the later ones need keep-alive to finish the handshake on the
    // connection that began it.
    for (std::size_t i = 1; i < c.sends; ++i) {
      EXPECT_TRUE(exchange_->seen[i].private_session);
      EXPECT_TRUE(exchange_->seen[i].keep_alive);
      EXPECT_TRUE(exchange_->seen[i].proxy_auth);
    }
  }
}

TEST_F(TransportMachineTest, RefusalsSendNothing) {
  // In order: plain HTTP under https_only, a fragment, and credentials in the URL.
  for (const std::string url : {"http://127.0.0.1/", "https://h/#x", "https://u:p@h/"}) {
    EXPECT_EQ(fault_of(send(url)).kind, TransportFaultKind::failure) << url;
  }
  WinHttpTransport t(PlainHttpPolicy::https_only, exchange_, TransportTimeouts{}, [this] { return now_.load(); });
  // A space may not appear in a header name, and the line feed in the next value would start a new
  // header line on the wire.
  EXPECT_TRUE(std::holds_alternative<TransportFault>(t.send(get("https://h/", {{"Bad Name", "v"}}))));
  EXPECT_TRUE(std::holds_alternative<TransportFault>(t.send(get("https://h/", {{"X", "a\nb"}}))));
  // An exchange with no script also ends in a failure, so the faults above do not prove a refusal
  // by themselves; this does.
  EXPECT_TRUE(exchange_->seen.empty());
}

// Against the loopback HTTPS fixture.
class TransportFixtureTest : public ::testing::Test {
 protected:
  // A new server for each test, so request and connection counts start from zero.
  void SetUp() override { server_ = TestServer::Start(); }
  // Passes the server's own CA so that its certificate is accepted. Tests that need a proxy or
  // other limits override the defaults.
  std::unique_ptr<WinHttpTransport> transport(TransportTimeouts timeouts = {}, std::string proxy = {},
                                              PlainHttpPolicy policy = PlainHttpPolicy::https_only) {
    return WinHttpTransport::for_test(policy, server_->ca_pem(), timeouts, resolver(), std::move(proxy));
  }
  // Answers "localhost" with a fixed address so that the tests do not depend on the machine's name
  // lookup; other hosts go to literal_addresses_only.
  static AddressResolver resolver() {
    return [](std::string_view host) {
      return host == "localhost" ? std::vector<std::string>{"127.0.0.1"} : literal_addresses_only(host);
    };
  }
  std::unique_ptr<TestServer> server_;
};

TEST_F(TransportFixtureTest, SendsExactlyWhatItIsGiven) {
  // Filed under the path with its dot segments, so a client that shortened it to "/b/c" would miss
  // this handler.
  server_->Handle("/a/../b/./c", Reply(200, "hello", {{"Set-Cookie", "s=1"}}));
  auto t = transport();
  // "%41" is an escaped "A"; decoding and writing the URL again would lose the escape.
  const std::string url = server_->URL("/a/../b/./c") + "?x=%41&y=a/b";
  // The second send is what would return the cookie set by the first, or reuse its connection.
  for (int i = 0; i < 2; ++i) {
    const TransportResult r = t->send(get(url, {{"X-Trace", "1"}}));
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(r));
    EXPECT_EQ(std::get<HttpResponse>(r).status, 200);
    EXPECT_EQ(std::string(std::get<HttpResponse>(r).body.begin(), std::get<HttpResponse>(r).body.end()), "hello");
  }
  const std::vector<RecordedRequest> seen = server_->Requests();
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0].target, "/a/../b/./c?x=%41&y=a/b");
  for (const RecordedRequest& r : seen) {
    std::vector<std::string> names;
    for (const auto& [name, value] : r.headers.Fields()) names.push_back(name);
    // Host and the caller's header only: no Accept, User-Agent, Expect or Cookie.
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "X-Trace"}));
  }
  // Keep-alive off: every request on its own connection.
  EXPECT_EQ(server_->Connections(), 2);
}

TEST_F(TransportFixtureTest, PostAndRedirect) {
  server_->Handle("/post", Reply(302, "", {{"Location", "/elsewhere"}}));
  auto t = transport();
  const std::string body(70'000, 'b');  // above libcurl's Expect threshold
  const TransportResult r = t->send(*http_request_new(HttpMethod::post, server_->URL("/post"),
                                                      {{"Content-Type", "application/json"}}, Bytes(body.begin(), body.end())));
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(r));
  EXPECT_EQ(std::get<HttpResponse>(r).status, 302);
  const auto seen = server_->Requests();
  // A single request shows that the redirect was handed back to the caller and not followed.
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body.size(), body.size());
}

TEST_F(TransportFixtureTest, BodyLimits) {
  // 1'048'576 is 1 MiB, the largest body accepted; the next handler goes one byte beyond it.
  server_->Handle("/exact", norvale::testing::ReplySized(1'048'576));
  server_->Handle("/over", norvale::testing::ReplySized(1'048'577));
  server_->Handle("/declared", Reply(200, "", {{"Content-Length", "2000000"}}));
  server_->Handle("/endless", norvale::testing::ReplyEndless());
  server_->Handle("/short", norvale::testing::ReplyCutShort(10, 9));
  auto t = transport();
  const TransportResult exact = t->send(get(server_->URL("/exact")));
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(exact));
  EXPECT_EQ(std::get<HttpResponse>(exact).body.size(), 1'048'576U);
  // The endless body has no end to wait for, so the limit has to act while data arrives. The fault
  // still carries 200 because the head had been read by then.
  for (const char* path : {"/over", "/endless"}) {
    EXPECT_EQ(std::get<TransportFault>(t->send(get(server_->URL(path)))), (TransportFault{TransportFaultKind::too_large, 200}))
        << path;
  }
  EXPECT_TRUE(std::holds_alternative<TransportFault>(t->send(get(server_->URL("/short")))));
}

TEST_F(TransportFixtureTest, SlowBodyTimesOut) {
  auto gate = std::make_shared<norvale::testing::Gate>();
  server_->Handle("/slow", norvale::testing::ReplyStalled(100, 10, gate));
  // The stall should trip the 300 ms limit long before the 5 s total, which keeps the test short.
  auto t = transport({.connect = 2s, .read_write = 300ms, .total = 5s});
  const TransportResult r = t->send(get(server_->URL("/slow")));
  // Opened before the check, so the handler is released whatever the result was.
  gate->Open();
  EXPECT_EQ(std::get<TransportFault>(r).kind, TransportFaultKind::timeout);
}

TEST_F(TransportFixtureTest, TrustAndProxyEnvironment) {
  server_->Handle("/", Reply(200, "x"));
  // A listener standing in for a proxy the environment names: nothing reaches it.
  auto recorder = TestServer::Start({.tls = false});
  ::setenv("HTTPS_PROXY", recorder->Origin().c_str(), 1);
  ::setenv("https_proxy", recorder->Origin().c_str(), 1);
  ::setenv("ALL_PROXY", recorder->Origin().c_str(), 1);
  // Succeeds with the proxy variables set; the recorder's counts at the end show that the request
  // went directly to the server.
  EXPECT_TRUE(std::holds_alternative<HttpResponse>(transport()->send(get(server_->URL("/")))));
  // The production transport trusts the system bundle only, whatever SSL_CERT_FILE says.
  const std::string ca_file = ::testing::TempDir() + "/transport_test_ca.pem";
  FILE* f = std::fopen(ca_file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(server_->ca_pem().c_str(), f);
  std::fclose(f);
  ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  // Uses the public constructor, which is not given the test CA, so the server's certificate has
  // to be rejected even though the variable now names a file that holds it.
  WinHttpTransport production(PlainHttpPolicy::https_only, std::string(), literal_addresses_only);
  EXPECT_EQ(std::get<TransportFault>(production.send(get(server_->URL("/")))).kind, TransportFaultKind::failure);
  // The environment belongs to the whole process and would carry over into later tests.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "SSL_CERT_FILE"}) ::unsetenv(name);
  EXPECT_EQ(recorder->Requests().size(), 0U);
  EXPECT_EQ(recorder->Connections(), 0);
  // The one request is from the first transport; the second failed in the TLS handshake, before it
  // could send any.
  EXPECT_EQ(server_->Requests().size(), 1U);
}

TEST_F(TransportFixtureTest, ProxyAnswering407) {
  auto proxy = TestServer::Start({.tls = false});
  int calls = 0;
  std::string scheme = "Basic realm=\"corp\"";
  // The fixture files a CONNECT under its target, "host:port".
  proxy->Handle("127.0.0.1:" + std::to_string(server_->port()), [&](const RecordedRequest& r, ResponseWriter& w) {
    ++calls;
    EXPECT_EQ(r.method, "CONNECT");
    w.WriteHead(407, {{"Proxy-Authenticate", scheme}}, 0);
  });
  auto t = transport({}, proxy->Origin());
  const TransportResult basic = t->send(get(server_->URL("/")));
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(basic));
  // The proxy's refusal of the tunnel is returned as the response itself, headers included, not
  // turned into a fault.
  EXPECT_EQ(std::get<HttpResponse>(basic).status, 407);
  EXPECT_EQ(std::get<HttpResponse>(basic).headers,
            (HttpHeaderList{{"proxy-authenticate", "Basic realm=\"corp\""}, {"content-length", "0"}}));
  EXPECT_EQ(calls, 1);
  // NTLM: a private session answers the challenge, a bounded number of times.
  scheme = "NTLM";
  // Reset so that the bounds below count the NTLM send alone.
  calls = 0;
  const TransportResult ntlm = t->send(get(server_->URL("/")));
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(ntlm));
  EXPECT_EQ(std::get<HttpResponse>(ntlm).status, 407);
  // The first attempt, then one private transfer in which libcurl answers the
  // challenge: its unauthenticated probe and at most two rounds with credentials.
  EXPECT_GE(calls, 2);
  EXPECT_LE(calls, 4);
  // No tunnel was opened, so nothing may have reached the origin server.
  EXPECT_TRUE(server_->Requests().empty());
}

}  // namespace
}  // namespace mivo::windows
