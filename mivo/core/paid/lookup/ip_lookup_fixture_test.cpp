// The lookup against the loopback provider fixtures, through the library's own
// libcurl transport in the policy the lookup uses (plain HTTP allowed) and the
// fixtures' test CA.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mivo/core/paid/lookup/ip_lookup.h"
#include "mivo/core/paid/wire/paid_values.h"
#include "mivo/core/text/base64.h"
#include "mivo/core/wire/json_writer.h"
#include "mivo/testing/crypto/openssl_host_crypto.h"
#include "mivo/windows/winhttp_transport.h"
#include "testing/lookup/provider_fixtures.h"

namespace mivo {
namespace {

using norvale::testing::kProviderOneQuery;
using norvale::testing::LookupProviderFixture;
using norvale::testing::ScriptedAnswer;

// Dividing by 1,000 gives 1,767,225,600 seconds, so the expected `looked_up_at` is
// "2026-01-01T00:00:00Z" with no ".000" after the seconds.
constexpr std::int64_t kNowMs = 1'767'225'600'000;  // a whole second: no fraction
const std::string kIpApiOk = R"({"status":"success","query":"192.0.2.7","proxy":true,"hosting":false,"countryCode":"NL"})";

// Short enough for a stalled answer to end the attempt quickly, long enough for
// a loaded machine to finish a TLS exchange with the next provider.
const windows::TransportTimeouts kShortTimeouts{.connect = std::chrono::seconds(5),
                                                .read_write = std::chrono::milliseconds(800),
                                                .total = std::chrono::seconds(5)};

// Gives each test two loopback providers and a real transport to reach them. A test sets paths
// with `Serve` and answers with `Script`, calls `run`, then reads back the requests the fixtures
// recorded.
class LookupFixtureTest : public ::testing::Test {
 protected:
  // Runs before each test, so the recorded requests that the tests count begin at none.
  void SetUp() override {
    one_ = LookupProviderFixture::Start(LookupProviderFixture::Kind::one);
    two_ = LookupProviderFixture::Start(LookupProviderFixture::Kind::two);
  }
  // The CA comes from `one_` alone, yet the same transport also talks to `two_` over HTTPS, so
  // both fixtures need certificates that this one CA vouches for. `SetUp` must have filled `one_`
  // first.
  std::unique_ptr<windows::WinHttpTransport> transport(windows::TransportTimeouts timeouts = {}) const {
    return windows::WinHttpTransport::for_test(PlainHttpPolicy::any_host, one_->ca_pem(), timeouts,
                                               windows::literal_addresses_only);
  }
  // Builds a new transport for every call, so timeouts given to one lookup do not carry over to
  // the next.
  IpLookupResult run(std::string_view address, const std::vector<LookupProvider>& providers,
                     windows::TransportTimeouts timeouts = {}) const {
    auto t = transport(timeouts);
    return lookup_run_provider(*t, crypto_, kNowMs, address, providers);
  }
  LookupProvider one(std::string endpoint) const { return {LookupProviderKind::ip_api_free_v1, std::move(endpoint), {}}; }
  // Without a key the URL ends after the address; with one, "&key=" and the encoded key follow.
  LookupProvider two(std::string endpoint, std::optional<std::string> key = {}) const {
    return {LookupProviderKind::second_provider, std::move(endpoint), std::move(key)};
  }
  // Builds the expected `response_sha256` the way the evidence spells it: 32 digest bytes as 43
  // base64url characters without padding.
  std::string sha(std::string_view body) const { return base64url_encode(crypto_.sha256(as_bytes(body))); }

  testing::OpenSslHostCrypto crypto_;
  std::unique_ptr<LookupProviderFixture> one_;
  std::unique_ptr<LookupProviderFixture> two_;
};

TEST_F(LookupFixtureTest, FirstProviderOverHttpsAndHttp) {
  one_->Serve("/base/json/192.0.2.7");
  one_->Script({ScriptedAnswer::Ok(kIpApiOk)});
  // Both spellings must lead to the one served path: the three trailing slashes of "/base///" go
  // before "/json/" is added.
  for (const std::string& endpoint : {one_->HttpsEndpoint("/base///"), one_->HttpEndpoint("/base")}) {
    SCOPED_TRACE(endpoint);
    const IpLookupResult got = run("192.0.2.7", {one(endpoint)});
    // Comparing the whole result also proves that the flags this provider does not report stay
    // unset instead of turning into false.
    EXPECT_EQ(got, (IpLookupResult{.status = LookupStatus::ok,
                                   .provider = LookupProviderKind::ip_api_free_v1,
                                   .ip = "192.0.2.7",
                                   .country_code = "NL",
                                   .flags = IpLookupFlags{.proxy = true, .hosting = false},
                                   .response_sha256 = sha(kIpApiOk),
                                   .looked_up_at = "2026-01-01T00:00:00Z"}));
  }
  // The fixture keeps HTTPS and HTTP requests apart, so each pass of the loop should have left
  // exactly one in its own list.
  const auto tls = one_->HttpsRequests();
  ASSERT_EQ(tls.size(), 1u);
  EXPECT_EQ(tls[0].method, "GET");
  EXPECT_EQ(tls[0].target, "/base/json/192.0.2.7?" + std::string(kProviderOneQuery));
  EXPECT_EQ(tls[0].headers.Get("Accept"), "application/json");
  EXPECT_TRUE(tls[0].body.empty());
  EXPECT_EQ(one_->HttpRequests().size(), 1u);
  EXPECT_TRUE(one_->Violations().empty());
}

// An IPv6 address keeps its colons for the first provider, which answers
// "fail"; the second gets them as %3A with the key appended unchanged.
TEST_F(LookupFixtureTest, FailedFirstMovesToSecondWithEncodedAddressAndKey) {
  const std::string address = "2001:db8::7";
  one_->Serve("/json/" + address);
  one_->Script({ScriptedAnswer::Ok(R"({"status":"fail","message":"reserved range","query":"2001:db8::7"})")});
  two_->Serve("/");
  // The provider spells the same address differently: capitals and an explicit zero group. It
  // still matches, since addresses are compared by value, and the result keeps the spelling that
  // was asked for.
  const std::string answer = R"({"ip":"2001:DB8:0::7","is_vpn":true,"is_tor":null,"location":{"country_code":"SE"}})";
  two_->Script({ScriptedAnswer::Ok(answer)});
  const IpLookupResult got = run(address, {one(one_->HttpsEndpoint()), two(two_->HttpsEndpoint(), "a.1")});
  EXPECT_EQ(got.status, LookupStatus::ok);
  EXPECT_EQ(got.provider, LookupProviderKind::second_provider);
  EXPECT_EQ(got.ip, address);
  EXPECT_EQ(got.country_code, "SE");
  // `is_tor` was null, which leaves that flag unset just as if the member were absent.
  EXPECT_EQ(got.flags, (IpLookupFlags{.vpn = true}));
  EXPECT_EQ(got.response_sha256, sha(answer));
  ASSERT_EQ(one_->HttpsRequests().size(), 1u);
  EXPECT_EQ(one_->HttpsRequests()[0].path, "/json/2001:db8::7");
  ASSERT_EQ(two_->HttpsRequests().size(), 1u);
  EXPECT_EQ(two_->HttpsRequests()[0].target, "/?q=2001%3Adb8%3A%3A7&key=a.1");
  EXPECT_TRUE(one_->Violations().empty());
  EXPECT_TRUE(two_->Violations().empty());
}

// Both fixtures hold answers that would be accepted, so a request sent by mistake would show up as
// an ok status as well as in the recorded lists.
TEST_F(LookupFixtureTest, SkippedEndpointsAndAddressesSendNothing) {
  two_->Serve("/");
  two_->Script({ScriptedAnswer::Ok(R"({"ip":"192.0.2.7"})")});
  one_->Serve("/json/192.0.2.7");
  one_->Script({ScriptedAnswer::Ok(kIpApiOk)});
  std::string upper = one_->HttpsEndpoint();
  // Only the five scheme letters change; host, port and path stay valid, so the capitals are the
  // sole reason to skip this endpoint.
  upper.replace(0, 5, "HTTPS");
  EXPECT_EQ(run("192.0.2.7", {two(two_->HttpEndpoint(), "k.1"), one(upper)}).status, LookupStatus::unavailable);
  // One character over the longest textual IPv6 address: six groups of four digits with their
  // colons take 30, the dotted part 15, which makes 45. The extra leading zero makes 46.
  const std::string long_address = "00000:0000:0000:0000:0000:ffff:192.168.100.100";
  ASSERT_EQ(long_address.size(), 46u);
  for (const std::string& address : {long_address, std::string("192.0.2.7:80")}) {
    EXPECT_EQ(run(address, {one(one_->HttpsEndpoint()), two(two_->HttpsEndpoint())}).status,
              LookupStatus::unavailable);
  }
  EXPECT_TRUE(two_->HttpRequests().empty());
  EXPECT_TRUE(two_->HttpsRequests().empty());
  EXPECT_TRUE(one_->HttpsRequests().empty());
}

// Each row asks a single provider, so a refused answer has nowhere to move on to and ends as
// unavailable.
TEST_F(LookupFixtureTest, AnswersAsSent) {
  const std::string head = R"({"ip":"192.0.2.7","pad":")";
  // Pads the body to exactly `n` bytes: `head` has 25 and the closing quote and brace 2, so 65,536
  // needs 65,509 fill characters. `n` must be at least 27, or the unsigned subtraction wraps.
  const auto sized = [&](std::size_t n) { return head + std::string(n - head.size() - 2, 'p') + "\"}"; };
  struct Row {
    const char* name;
    LookupProviderKind kind;
    ScriptedAnswer answer;
    // Rows marked true must carry no usable country code, because the loop expects none for them;
    // "nl" qualifies since lower case is dropped without refusing the answer.
    bool accepted;
  } rows[] = {
      {"65536 bytes", LookupProviderKind::second_provider, ScriptedAnswer::Ok(sized(65'536)), true},
      {"65537 bytes", LookupProviderKind::second_provider, ScriptedAnswer::Ok(sized(65'537)), false},
      {"duplicate members", LookupProviderKind::second_provider,
       ScriptedAnswer::Ok(R"({"ip":"192.0.2.7","is_vpn":true,"is_vpn":false})"), false},
      {"trailing text", LookupProviderKind::second_provider, ScriptedAnswer::Ok(R"({"ip":"192.0.2.7"}x)"), false},
      {"top-level array", LookupProviderKind::second_provider, ScriptedAnswer::Ok(R"([{"ip":"192.0.2.7"}])"), false},
      {"is_vpn string", LookupProviderKind::second_provider, ScriptedAnswer::Ok(R"({"ip":"192.0.2.7","is_vpn":"1"})"),
       false},
      {"is_vpn null", LookupProviderKind::second_provider, ScriptedAnswer::Ok(R"({"ip":"192.0.2.7","is_vpn":null})"),
       true},
      {"status 500", LookupProviderKind::second_provider, ScriptedAnswer::Status(500, R"({"ip":"192.0.2.7"})"), false},
      {"reset", LookupProviderKind::second_provider, ScriptedAnswer::Reset(), false},
      {"mapped query", LookupProviderKind::ip_api_free_v1,
       ScriptedAnswer::Ok(R"({"status":"success","query":"::ffff:192.0.2.7","proxy":false,"hosting":false})"), true},
      {"lower-case country", LookupProviderKind::ip_api_free_v1,
       ScriptedAnswer::Ok(R"({"status":"success","query":"192.0.2.7","proxy":false,"hosting":false,"countryCode":"nl"})"),
       true},
  };
  one_->Serve("/json/192.0.2.7");
  two_->Serve("/");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const bool first = row.kind == LookupProviderKind::ip_api_free_v1;
    (first ? one_ : two_)->Script({row.answer});
    const IpLookupResult got =
        run("192.0.2.7", {first ? one(one_->HttpsEndpoint()) : two(two_->HttpsEndpoint())});
    EXPECT_EQ(got.status, row.accepted ? LookupStatus::ok : LookupStatus::unavailable);
    if (row.accepted) {
      EXPECT_EQ(got.ip, "192.0.2.7");
      EXPECT_FALSE(got.country_code.has_value());
      // The digest covers the body as received, not a re-written form of the parsed JSON.
      EXPECT_EQ(got.response_sha256, sha(row.answer.body));
    }
  }
}

TEST_F(LookupFixtureTest, SlowFirstProviderTimesOutAndSecondAnswers) {
  one_->Serve("/json/192.0.2.7");
  one_->Script({ScriptedAnswer::Slow()});
  two_->Serve("/");
  two_->Script({ScriptedAnswer::Ok(R"({"ip":"192.0.2.7"})")});
  const windows::TransportTimeouts short_timeouts = kShortTimeouts;
  // The limits belong to the transport, so the second provider's attempt runs under the same ones.
  const IpLookupResult got = run("192.0.2.7", {one(one_->HttpsEndpoint()), two(two_->HttpsEndpoint())}, short_timeouts);
  EXPECT_EQ(got.provider, LookupProviderKind::second_provider);
  // Shows that the first provider was really asked and given up on, not skipped.
  EXPECT_EQ(one_->HttpsRequests().size(), 1u);
}

// Failed attempts leave nothing that names the key or the query: not in the
// result, its JSON, nor anything written to the standard streams.
TEST_F(LookupFixtureTest, KeyAndQueryNeverLeave) {
  // Made only of characters that percent-encoding leaves alone, so the key appears in the URL
  // letter for letter and a plain text search would find any leak.
  const std::string key = "Zq7-SECRET.key_91";
  two_->Serve("/");
  // One answer for each way to fail: no response, a bad status, JSON of the wrong shape, and an
  // answer that names the right address but reports an error.
  two_->Script({ScriptedAnswer::Reset(), ScriptedAnswer::Status(500, "{}"), ScriptedAnswer::Ok("[1]"),
                ScriptedAnswer::Ok(R"({"ip":"192.0.2.7","error":"bad key"})")});
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  std::string seen;
  for (int i = 0; i < 4; ++i) {
    const IpLookupResult got = run("192.0.2.7", {two(two_->HttpsEndpoint(), key)});
    // Equality with a result that has only its status set means no other field may hint at the
    // failed attempt.
    EXPECT_EQ(got, IpLookupResult{.status = LookupStatus::unavailable});
    seen += wire::json_value_text(ip_lookup_to_json_value(got));
  }
  // Taken after the last lookup, so output from all four attempts is searched together with their
  // JSON.
  seen += ::testing::internal::GetCapturedStdout();
  seen += ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(seen.find(key), std::string::npos);
  EXPECT_EQ(seen.find("q="), std::string::npos);
  // The transport sends a request again once when the connection closes
  // without an answer, so the reset may be seen twice.
  ASSERT_GE(two_->HttpsRequests().size(), 4u);
  // The key did travel in each request, so its absence from the collected text is not simply
  // because it was never used.
  for (const auto& request : two_->HttpsRequests()) EXPECT_EQ(request.query, "q=192.0.2.7&key=" + key);
}

}  // namespace
}  // namespace mivo
