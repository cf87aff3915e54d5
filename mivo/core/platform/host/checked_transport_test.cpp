/*
 * Drives the checking transport, and the exchange function on top of it, against a fake host, so
 * neither a network nor a real clock takes part. The transport tests build a Fixture, set the raw
 * answer or the call duration, send a request, and then look at the result and at what the fake
 * recorded. Fake, time value and route table are shared through the fixture, so it must outlive
 * the transport made from it, and an answer must be set before the send that should see it. Table
 * tests take a fresh fixture per row, which keeps recorded calls of one row out of the next.
 */
#include "mivo/core/platform/host/checked_transport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mivo/core/platform/host/exchange.h"
#include "mivo/core/platform/host/header_block.h"

namespace mivo {
namespace {

using namespace std::chrono_literals;

// Answers with a prepared raw result and records what it was asked; its
// "duration" moves the fake clock during the call.
class FakeRaw final : public RawHttpTransport {
 public:
  // Stays in force for every send until a test replaces it; by default a 200 without headers or
  // body.
  RawResult answer = RawResponse{.status = 200};
  std::chrono::nanoseconds duration{0};
  // Set by `Fixture::transport`; while it is null, a send leaves the time alone.
  std::chrono::nanoseconds* clock = nullptr;
  std::vector<std::string> urls;
  std::vector<std::string> blocks;
  // Copying a RawRequest copies its views, not the text behind them, which is why the URL and
  // header block are also kept as owned strings.
  RawRequest last{};

  RawResult send(const RawRequest& request) override {
    urls.emplace_back(request.url);
    blocks.emplace_back(request.header_block);
    last = request;
    // Time moves before the answer is returned, so a caller reading the clock before and after the
    // call sees exactly `duration` pass.
    if (clock) *clock += duration;
    return answer;
  }
};

// The clock callback holds the address of this object and the fake holds the address of `now`, so
// a fixture must stay in place and alive while its transport is used.
struct Fixture {
  std::chrono::nanoseconds now{1s};
  std::shared_ptr<FakeRaw> raw = std::make_shared<FakeRaw>();
  std::shared_ptr<RouteObservations> routes = std::make_shared<RouteObservations>();

  CheckedTransport transport(PlainHttpPolicy policy) {
    raw->clock = &now;
    // Capturing `this` makes each call read the current `now`, not a copy taken when the transport
    // was made.
    return CheckedTransport(raw, policy, routes, [this] { return now; });
  }
};

// Dereferences the checked result without testing it: the body is empty, and http_request_new
// refuses nothing but a body above the limit.
HttpRequest get(std::string url, HttpHeaderList headers = {}) {
  return *http_request_new(HttpMethod::get, std::move(url), std::move(headers), {});
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// `sent` stands for two expectations at once: the fake saw exactly one call, and the result is a
// response, not a fault.
struct UrlCase {
  std::string name;
  std::string url;
  PlainHttpPolicy policy;
  bool sent;
};

// A refused URL must give a plain failure with status 0 and leave the fake's list empty, which
// shows that the refusal comes before the raw send. Under the loopback policy the numeric IPv4 and
// IPv6 addresses pass while the name localhost does not, and any_host widens the hosts but still
// admits neither ftp nor an upper-case scheme.
TEST(CheckedTransport, RefusesUrlsBeforeTheHostIsCalled) {
  const UrlCase cases[] = {
      {.name = "https", .url = "https://api.example.com/v1/x?a=1", .policy = PlainHttpPolicy::https_only, .sent = true},
      {.name = "fragment", .url = "https://api.example.com/#x", .policy = PlainHttpPolicy::https_only, .sent = false},
      {.name = "space", .url = "https://api.example.com/ x", .policy = PlainHttpPolicy::https_only, .sent = false},
      {.name = "non-ascii", .url = "https://api.example.com/\xC3\xA9", .policy = PlainHttpPolicy::https_only, .sent = false},
      {.name = "user info", .url = "https://u:p@api.example.com/", .policy = PlainHttpPolicy::https_only, .sent = false},
      {.name = "backslash", .url = "https://api.example.com\\x/", .policy = PlainHttpPolicy::https_only, .sent = false},
      {.name = "http refused", .url = "http://127.0.0.1:8080/", .policy = PlainHttpPolicy::https_only, .sent = false},
      {.name = "http loopback port", .url = "http://127.0.0.1:8080/v1", .policy = PlainHttpPolicy::loopback, .sent = true},
      {.name = "http ipv6 loopback", .url = "http://[::1]/v1", .policy = PlainHttpPolicy::loopback, .sent = true},
      {.name = "http localhost", .url = "http://localhost/v1", .policy = PlainHttpPolicy::loopback, .sent = false},
      {.name = "http other host", .url = "http://example.com/v1", .policy = PlainHttpPolicy::loopback, .sent = false},
      {.name = "http any host", .url = "http://example.com/v1", .policy = PlainHttpPolicy::any_host, .sent = true},
      {.name = "ftp", .url = "ftp://example.com/", .policy = PlainHttpPolicy::any_host, .sent = false},
      {.name = "upper-case scheme", .url = "HTTPS://example.com/", .policy = PlainHttpPolicy::any_host, .sent = false},
      {.name = "no authority", .url = "https:///v1", .policy = PlainHttpPolicy::https_only, .sent = false},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop so that the number of recorded calls can be compared with exactly 0 or
    // 1.
    Fixture f;
    CheckedTransport t = f.transport(c.policy);
    TransportResult r = t.send(get(c.url));
    EXPECT_EQ(f.raw->urls.size(), c.sent ? 1u : 0u);
    EXPECT_EQ(std::holds_alternative<HttpResponse>(r), c.sent);
    if (!c.sent) {
      EXPECT_EQ(std::get<TransportFault>(r), (TransportFault{TransportFaultKind::failure, 0}));
    }
  }
}

TEST(CheckedTransport, HandsTheHostItsLimitsAndHeaderBlock) {
  Fixture f;
  CheckedTransport t = f.transport(PlainHttpPolicy::https_only);
  (void)t.send(get("https://a.example/x", {{"Content-Type", "application/json"}}));
  EXPECT_EQ(f.raw->blocks.at(0), "Content-Type: application/json\r\n");
  EXPECT_EQ(f.raw->last.method, "GET");
  // The host is told all three limits; the total one is also measured by the checking transport
  // itself, as the next test shows.
  EXPECT_EQ(f.raw->last.total_timeout, 120s);
  EXPECT_EQ(f.raw->last.connect_timeout, 10s);
  EXPECT_EQ(f.raw->last.read_write_timeout, 20s);
  // The value holds a CR LF that would start a second header line. The request must end as a fault
  // with no further raw call, so the count below stays at 1 from the first send.
  TransportResult bad = t.send(get("https://a.example/x", {{"X", "a\r\nInjected: 1"}}));
  EXPECT_TRUE(std::holds_alternative<TransportFault>(bad));
  EXPECT_EQ(f.raw->urls.size(), 1u);
}

// The limit is inclusive: 120 s exactly still gives the response, and one nanosecond more turns
// the same 200 answer into a timeout with status 0. The answer did arrive in both cases, so only
// the measured time decides.
TEST(CheckedTransport, AnswerAfter120SecondsIsATimeout) {
  Fixture f;
  CheckedTransport t = f.transport(PlainHttpPolicy::https_only);
  f.raw->duration = 120s;
  EXPECT_TRUE(std::holds_alternative<HttpResponse>(t.send(get("https://a.example/"))));
  f.raw->duration = 120s + 1ns;
  TransportResult late = t.send(get("https://a.example/"));
  EXPECT_EQ(std::get<TransportFault>(late), (TransportFault{TransportFaultKind::timeout, 0}));

  // `duration` is still over the limit, so this third send times out too, and the fault becomes a
  // retryable record even though 200 is accepted.
  ExchangeResult exchanged = http_exchange_expect_status(t, get("https://a.example/"), std::vector<std::uint16_t>{200});
  EXPECT_EQ(std::get<RequestFailure>(exchanged), (RequestFailure{"network_timeout", 0, true}));
}

// `fault` is compared as a whole, so a row fixes the reported status as well as the kind.
struct AnswerCase {
  std::string name;
  RawResult raw;
  std::optional<TransportFault> fault;  // none: a response
};

// Three groups of rules meet here. Statuses 99 and 600 are failures while 100 passes. A declared
// length must match the body: "+12" reads as 12 and fits twelve bytes, 12 against eleven bytes
// fails, and unreadable text or a 204 counts as no declaration. For size, 1048577 is one above the
// limit of 1048576, so the declaration alone gives too_large with an empty body, and the answer's
// status is kept in the fault.
TEST(CheckedTransport, ChecksWhatComesBack) {
  const Bytes twelve = bytes_of("0123456789ab");
  const AnswerCase cases[] = {
      {.name = "status 99", .raw = RawResponse{.status = 99}, .fault = TransportFault{TransportFaultKind::failure, 0}},
      {.name = "status 600", .raw = RawResponse{.status = 600}, .fault = TransportFault{TransportFaultKind::failure, 0}},
      {.name = "status 100", .raw = RawResponse{.status = 100}, .fault = std::nullopt},
      {.name = "length +12", .raw = RawResponse{.status = 200, .headers = bytes_of("Content-Length: +12\r\n"), .body = twelve}, .fault = std::nullopt},
      {.name = "length 12 body 11", .raw = RawResponse{.status = 200, .headers = bytes_of("Content-Length: 12\r\n"), .body = bytes_of("0123456789a")}, .fault = TransportFault{TransportFaultKind::failure, 0}},
      {.name = "length abc ignored", .raw = RawResponse{.status = 200, .headers = bytes_of("Content-Length: abc\r\n"), .body = twelve}, .fault = std::nullopt},
      {.name = "length on 204 ignored", .raw = RawResponse{.status = 204, .headers = bytes_of("Content-Length: 7\r\n")}, .fault = std::nullopt},
      {.name = "declared above 1 MiB", .raw = RawResponse{.status = 503, .headers = bytes_of("Content-Length: 1048577\r\n")}, .fault = TransportFault{TransportFaultKind::too_large, 503}},
      {.name = "body above 1 MiB", .raw = RawResponse{.status = 200, .body = Bytes(kHttpBodyLimit + 1)}, .fault = TransportFault{TransportFaultKind::too_large, 200}},
      {.name = "body of 1 MiB", .raw = RawResponse{.status = 200, .body = Bytes(kHttpBodyLimit)}, .fault = std::nullopt},
      {.name = "host fault passes", .raw = TransportFault{TransportFaultKind::too_large, 413}, .fault = TransportFault{TransportFaultKind::too_large, 413}},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    CheckedTransport t = f.transport(PlainHttpPolicy::https_only);
    f.raw->answer = c.raw;
    TransportResult r = t.send(get("https://a.example/"));
    if (c.fault) {
      EXPECT_EQ(std::get<TransportFault>(r), *c.fault);
    } else {
      EXPECT_TRUE(std::holds_alternative<HttpResponse>(r));
    }
  }
}

// A redirect goes back to the caller instead of being followed, so the fake must have seen the
// first URL alone. Status 302 is a success here because the accepted list names it; without that
// the exchange would end as a failure record.
TEST(CheckedTransport, RedirectIsReturnedWithItsLocation) {
  Fixture f;
  CheckedTransport t = f.transport(PlainHttpPolicy::https_only);
  // The status line has no colon, so parsing drops it. The Location line is split at its first
  // colon, which leaves the one inside the URL in the value.
  f.raw->answer = RawResponse{.status = 302, .headers = bytes_of("HTTP/1.1 302 Found\r\nLocation: https://b.example/next\r\n")};
  const std::vector<std::uint16_t> accepted{200, 302};
  ExchangeResult r = http_exchange_expect_status(t, get("https://a.example/r/ABCDEFGH"), accepted);
  const HttpResponse& response = std::get<HttpResponse>(r);
  EXPECT_EQ(response.status, 302);
  // The parsed list stores the name in lower case; the lookup ignores ASCII case and so finds it
  // under this spelling.
  EXPECT_EQ(*http_header_single(response.headers, "Location"), "https://b.example/next");
  EXPECT_EQ(f.raw->urls, std::vector<std::string>{"https://a.example/r/ABCDEFGH"});
}

TEST(CheckedTransport, InvalidHeaderBytesBecomeReplacementCharacters) {
  Fixture f;
  CheckedTransport t = f.transport(PlainHttpPolicy::https_only);
  // The literal is split before `b` because a hexadecimal escape takes in every hex digit that
  // follows, and `b` is one. Byte 0xFF cannot occur in UTF-8, so it alone is replaced by U+FFFD,
  // the three bytes EF BF BD, and its neighbours stay.
  f.raw->answer = RawResponse{.status = 200, .headers = bytes_of("X-A: a\xFF" "b\r\n")};
  TransportResult r = t.send(get("https://a.example/"));
  EXPECT_EQ(std::get<HttpResponse>(r).headers.at(0).value, "a\xEF\xBF\xBD" "b");
}

// Seventeen hosts get the indexes 1 to 17, one more than the table holds, so h0 drops out and h1
// becomes the oldest. The URLs name no port, and the entries carry 443, the https default.
TEST(CheckedTransport, RouteObservationsKeepTheLast16) {
  Fixture f;
  CheckedTransport t = f.transport(PlainHttpPolicy::https_only);
  for (int i = 0; i < 17; ++i) {
    f.raw->answer = RawResponse{.status = 200, .interface_index = static_cast<std::uint32_t>(i + 1)};
    (void)t.send(get("https://h" + std::to_string(i) + ".example/"));
  }
  std::vector<RouteObservation> entries = f.routes->entries();
  ASSERT_EQ(entries.size(), 16u);
  EXPECT_EQ(entries.front().host, "h1.example");
  EXPECT_EQ(entries.back(), (RouteObservation{"h16.example", 443, 17}));
  // Index 0 removes the entry for this host and port and adds none, so 16 entries become 15 and
  // the lookup finds nothing.
  f.raw->answer = RawResponse{.status = 200, .interface_index = 0};
  (void)t.send(get("https://h16.example/"));
  EXPECT_FALSE(f.routes->find("h16.example", 443));
  EXPECT_EQ(f.routes->entries().size(), 15u);
}

struct ExchangeCase {
  std::string name;
  RawResult raw;
  RequestFailure want;
};

// The retry flag follows the status for most rows: 500 and 503 may be retried, 400, 404 and 413
// may not. A 401 is not retryable by its status, yet the code clock_skew makes it so, while
// another word leaves it false. The body's word replaces "http_error" when it is well formed; the
// capital letter in "Maintenance" or a body that is not JSON brings the general code back.
TEST(Exchange, FailureCodes) {
  const ExchangeCase cases[] = {
      {.name = "host failure", .raw = TransportFault{TransportFaultKind::failure, 0}, .want = {"network_error", 0, true}},
      {.name = "too large 503", .raw = TransportFault{TransportFaultKind::too_large, 503}, .want = {"response_too_large", 503, true}},
      {.name = "too large 404", .raw = TransportFault{TransportFaultKind::too_large, 404}, .want = {"response_too_large", 404, false}},
      {.name = "500", .raw = RawResponse{.status = 500}, .want = {"http_error", 500, true}},
      {.name = "400", .raw = RawResponse{.status = 400}, .want = {"http_error", 400, false}},
      {.name = "500 naming a code", .raw = RawResponse{.status = 500, .body = bytes_of(R"({"error":"maintenance"})")}, .want = {"maintenance", 500, true}},
      {.name = "413 naming a code", .raw = RawResponse{.status = 413, .body = bytes_of(R"({"error":"payload_too_large"})")}, .want = {"payload_too_large", 413, false}},
      {.name = "401 clock skew", .raw = RawResponse{.status = 401, .body = bytes_of(R"({"error":"clock_skew"})")}, .want = {"clock_skew", 401, true}},
      {.name = "401 other word", .raw = RawResponse{.status = 401, .body = bytes_of(R"({"error":"unauthorized"})")}, .want = {"unauthorized", 401, false}},
      {.name = "503 word not well formed", .raw = RawResponse{.status = 503, .body = bytes_of(R"({"error":"Maintenance"})")}, .want = {"http_error", 503, true}},
      {.name = "503 body not JSON", .raw = RawResponse{.status = 503, .body = bytes_of("<html>busy</html>")}, .want = {"http_error", 503, true}},
  };
  for (const ExchangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    CheckedTransport t = f.transport(PlainHttpPolicy::https_only);
    f.raw->answer = c.raw;
    // No row has a status from this list, so each must end as a failure; std::get throws if a
    // response comes back.
    const std::vector<std::uint16_t> accepted{200, 304};
    EXPECT_EQ(std::get<RequestFailure>(http_exchange_expect_status(t, get("https://a.example/"), accepted)), c.want);
  }
  // The counterpart to the table: an accepted status outside 2xx is returned as a response and not
  // classified.
  Fixture f;
  CheckedTransport t = f.transport(PlainHttpPolicy::https_only);
  f.raw->answer = RawResponse{.status = 304};
  const std::vector<std::uint16_t> accepted{200, 304};
  EXPECT_EQ(std::get<HttpResponse>(http_exchange_expect_status(t, get("https://a.example/"), accepted)).status, 304);
}

// The limit is inclusive: 1048576 bytes make a request, and one byte more gives the failure text
// instead.
TEST(HttpRequestNew, BodyLimit) {
  EXPECT_TRUE(http_request_new(HttpMethod::post, "https://a.example/", {}, Bytes(kHttpBodyLimit)).ok());
  EXPECT_EQ(failure_text(http_request_new(HttpMethod::post, "https://a.example/", {}, Bytes(kHttpBodyLimit + 1))),
            "request body exceeds 1 MiB");
}

}  // namespace
}  // namespace mivo
