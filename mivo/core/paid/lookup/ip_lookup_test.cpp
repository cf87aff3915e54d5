/*
 * Checks the lookup without a network, from the URL builder and the result check up to whole runs
 * over several providers. The pure functions are called directly with tables of inputs. Whole runs
 * go through a transport that records each request and then answers from a function the test
 * supplies. The number of recorded URLs matters as much as the result: it tells a provider that
 * was skipped from one that was asked and refused. Time is passed in as a fixed number, so
 * expected timestamps are exact.
 */
#include "mivo/core/paid/lookup/ip_lookup.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mivo/core/paid/wire/paid_values.h"
#include "mivo/core/text/base64.h"
#include "mivo/core/wire/json_writer.h"
#include "mivo/testing/crypto/openssl_host_crypto.h"

namespace mivo {
namespace {

const std::string kSecond{MIVO_SECOND_LOOKUP_PROVIDER_ID};
// The 250 ms left over after whole seconds must reappear as ".250" in `looked_up_at`.
constexpr std::int64_t kNowMs = 1'767'225'600'250;  // 2026-01-01T00:00:00.250Z

// Answers every request from a script and keeps the URLs and headers it saw.
class ScriptTransport final : public HttpTransport {
 public:
  using Script = std::function<TransportResult(const HttpRequest&)>;
  explicit ScriptTransport(Script script) : script_(std::move(script)) {}
  // Records the request before running the script, so an attempt that ends in a transport fault is
  // still counted.
  TransportResult send(const HttpRequest& request) override {
    urls.push_back(request.url());
    headers.push_back(request.headers());
    methods.push_back(request.method());
    return script_(request);
  }
  // The three lists grow together: index `i` in each belongs to the same request, in sending
  // order.
  std::vector<std::string> urls;
  std::vector<HttpHeaderList> headers;
  std::vector<HttpMethod> methods;

 private:
  // Scripts often capture locals by reference, so whatever they capture must outlive the lookup
  // that calls them.
  Script script_;
};

// Copies the text into the response, so `body` need only live for the duration of the call.
// `status` must fit into 16 bits.
TransportResult answer(int status, std::string_view body) {
  return HttpResponse{.status = static_cast<std::uint16_t>(status), .headers = {}, .body = Bytes(body.begin(), body.end())};
}

LookupProvider one(std::string endpoint) { return {LookupProviderKind::ip_api_free_v1, std::move(endpoint), {}}; }
// Leaving `key` out means no key at all, which gives a URL without "&key=".
LookupProvider two(std::string endpoint, std::optional<std::string> key = {}) {
  return {LookupProviderKind::second_provider, std::move(endpoint), std::move(key)};
}

TEST(PercentEncode, KeepsUnreservedAndExtras) {
  EXPECT_EQ(percent_encode("2001:db8::7", ":."), "2001:db8::7");
  // With ":" missing from the kept characters, each colon becomes %3A, and the double colon
  // becomes two escapes.
  EXPECT_EQ(percent_encode("2001:db8::7", "."), "2001%3Adb8%3A%3A7");
  EXPECT_EQ(percent_encode("a.1", "."), "a.1");
  // Space is 0x20, "/" 0x2F and "+" 0x2B, while "~", "_" and "-" pass through. The last byte,
  // 0xFF, has to be treated as unsigned to come out as two digits.
  EXPECT_EQ(percent_encode("a b/+~_-\xff", ""), "a%20b%2F%2B~_-%FF");
}

TEST(LookupProviderUrl, Table) {
  // The commas stay unescaped: this query is fixed text and does not pass through the encoding
  // applied to addresses and keys.
  const std::string fields = "?fields=status,message,countryCode,proxy,hosting,query";
  struct Row {
    const char* name;
    LookupProvider provider;
    std::string address;
    // No value means the provider is to be skipped.
    std::optional<std::string> url;
  } rows[] = {
      {"base path with trailing slashes", one("https://one.test/base///"), "192.0.2.7",
       "https://one.test/base/json/192.0.2.7" + fields},
      {"plain first provider", one("http://one.test"), "192.0.2.7", "http://one.test/json/192.0.2.7" + fields},
      {"first provider keeps colons", one("https://one.test"), "2001:db8::7",
       "https://one.test/json/2001:db8::7" + fields},
      {"first provider never sends a key", {LookupProviderKind::ip_api_free_v1, "https://one.test", "k"}, "192.0.2.7",
       "https://one.test/json/192.0.2.7" + fields},
      {"second provider host only", two("https://two.test"), "192.0.2.7", "https://two.test/?q=192.0.2.7"},
      {"second provider host and slash", two("https://two.test/"), "192.0.2.7", "https://two.test?q=192.0.2.7"},
      {"second provider path", two("https://two.test/v1//"), "192.0.2.7", "https://two.test/v1?q=192.0.2.7"},
      {"second provider encodes colons", two("https://two.test"), "2001:db8::7",
       "https://two.test/?q=2001%3Adb8%3A%3A7"},
      {"second provider key", two("https://two.test", "a.1"), "192.0.2.7", "https://two.test/?q=192.0.2.7&key=a.1"},
      {"second provider key encoded", two("https://two.test", "a&b"), "192.0.2.7",
       "https://two.test/?q=192.0.2.7&key=a%26b"},
      {"second provider over http", two("http://two.test", "a.1"), "192.0.2.7", std::nullopt},
      {"scheme in capitals", one("HTTPS://one.test"), "192.0.2.7", std::nullopt},
      {"query", one("https://one.test/?x"), "192.0.2.7", std::nullopt},
      {"fragment", two("https://two.test/#x"), "192.0.2.7", std::nullopt},
      {"nothing after the scheme", one("https:///"), "192.0.2.7", std::nullopt},
      {"no scheme", one("one.test"), "192.0.2.7", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(lookup_provider_url(row.provider, row.address), row.url);
  }
}

// Each refused call has one bad argument and is otherwise valid, so the message can only come from
// the check being tested.
TEST(LookupCheckResult, MessagesAndShape) {
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters. The last one
  // carries only 4 digest bits; "d" leaves its two spare bits nonzero, and the check still accepts
  // it.
  const std::string digest(43, 'd');
  const IpLookupFlags flags{.proxy = true};
  EXPECT_EQ(failure_text(lookup_check_result(LookupProviderKind::ip_api_free_v1, "1", {}, flags, digest, 0, 0)),
            "looked-up IP address is invalid");
  // Lower case is an error here, whereas a whole lookup drops such a code from the provider's
  // answer and still succeeds.
  EXPECT_EQ(failure_text(lookup_check_result(LookupProviderKind::ip_api_free_v1, "::1", "de", flags, digest, 0, 0)),
            "looked-up country code is invalid");
  // 44 characters: base64 padding is not part of the expected form.
  EXPECT_EQ(failure_text(lookup_check_result(LookupProviderKind::ip_api_free_v1, "::1", {}, flags, digest + "=", 0, 0)),
            "IP lookup response digest is invalid");
  // The length is right at 43, so this one is refused for "~", which is outside the base64url
  // alphabet.
  EXPECT_EQ(failure_text(lookup_check_result(LookupProviderKind::ip_api_free_v1, "::1", {}, flags,
                                             std::string(42, 'd') + "~", 0, 0)),
            "IP lookup response digest is invalid");
  const Checked<IpLookupResult> ok =
      lookup_check_result(LookupProviderKind::second_provider, "::1", "DE", flags, digest, 1'767'225'600, 0);
  // Must stop the test on failure, since the next line dereferences the result.
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (IpLookupResult{.status = LookupStatus::ok,
                                 .provider = LookupProviderKind::second_provider,
                                 .ip = "::1",
                                 .country_code = "DE",
                                 .flags = flags,
                                 .response_sha256 = digest,
                                 .looked_up_at = "2026-01-01T00:00:00Z"}));
  // 250,000,000 nanoseconds are 250 ms, written as three digits; the call above with zero
  // nanoseconds writes no fraction.
  EXPECT_EQ(lookup_check_result(LookupProviderKind::second_provider, "::1", {}, flags, digest, 1'767'225'600,
                                250'000'000)
                ->looked_up_at,
            "2026-01-01T00:00:00.250Z");
}

// One provider answer and what should become of it. `country` and `flags` are compared for
// accepted rows only.
struct AnswerRow {
  const char* name;
  LookupProviderKind kind;
  int status;
  std::string body;
  bool accepted;
  std::optional<std::string> country = std::nullopt;
  // An unset flag differs from false: unset means the provider gave no boolean for it, false that
  // it answered no.
  IpLookupFlags flags = {};
};

// Each answer given by the first provider asked; a refused one moves the lookup
// on to a second provider, which answers with an error.
TEST(LookupRunProvider, AnswerTable) {
  const std::string pad(65'536 - 80, ' ');
  // Left without its closing brace so that a row can append more members; the same goes for
  // `second_ok`.
  const std::string ip_api_ok = R"({"status":"success","query":"192.0.2.7","proxy":false,"hosting":true)";
  const std::string second_ok = R"({"ip":"192.0.2.7","is_proxy":true,"is_vpn":false)";
  // The two providers differ in strictness. The first must send `proxy` and `hosting` as booleans,
  // so a missing or null one refuses the answer. For the second a null or absent flag just stays
  // unset, but a string refuses it. A `location` that is not an object costs only the country.
  const std::vector<AnswerRow> rows = {
      {"ip_api ok", LookupProviderKind::ip_api_free_v1, 200, ip_api_ok + R"(,"countryCode":"NL"})", true, "NL",
       {.proxy = false, .hosting = true}},
      {"ip_api lower-case country", LookupProviderKind::ip_api_free_v1, 200, ip_api_ok + R"(,"countryCode":"nl"})",
       true, std::nullopt, {.proxy = false, .hosting = true}},
      {"ip_api three-letter country", LookupProviderKind::ip_api_free_v1, 200, ip_api_ok + R"(,"countryCode":"NLD"})",
       true, std::nullopt, {.proxy = false, .hosting = true}},
      {"ip_api mapped query",  LookupProviderKind::ip_api_free_v1, 200,
       R"({"status":"success","query":"::ffff:192.0.2.7","proxy":false,"hosting":false})", true, std::nullopt,
       {.proxy = false, .hosting = false}},
      {"ip_api other address", LookupProviderKind::ip_api_free_v1, 200,
       R"({"status":"success","query":"192.0.2.8","proxy":false,"hosting":false})", false},
      {"ip_api status fail", LookupProviderKind::ip_api_free_v1, 200,
       R"({"status":"fail","query":"192.0.2.7","proxy":false,"hosting":false})", false},
      {"ip_api proxy missing", LookupProviderKind::ip_api_free_v1, 200,
       R"({"status":"success","query":"192.0.2.7","hosting":false})", false},
      {"ip_api hosting null", LookupProviderKind::ip_api_free_v1, 200,
       R"({"status":"success","query":"192.0.2.7","proxy":false,"hosting":null})", false},
      {"second ok", LookupProviderKind::second_provider, 200,
       second_ok + R"(,"is_tor":null,"location":{"country_code":"SE"},"other":[1]})", true, "SE",
       {.proxy = true, .vpn = false}},
      {"second vpn null", LookupProviderKind::second_provider, 200, R"({"ip":"192.0.2.7","is_vpn":null})", true},
      {"second vpn string", LookupProviderKind::second_provider, 200, R"({"ip":"192.0.2.7","is_vpn":"no"})", false},
      {"second error", LookupProviderKind::second_provider, 200, R"({"ip":"192.0.2.7","error":"quota"})", false},
      {"second error null", LookupProviderKind::second_provider, 200,
       R"({"ip":"192.0.2.7","error":null,"is_abuser":true,"is_datacenter":true})", true, std::nullopt,
       {.hosting = true, .abuser = true}},
      {"second location not an object", LookupProviderKind::second_provider, 200,
       R"({"ip":"192.0.2.7","location":"SE"})", true},
      {"duplicate members", LookupProviderKind::second_provider, 200, R"({"ip":"192.0.2.7","ip":"192.0.2.7"})", false},
      {"trailing text", LookupProviderKind::second_provider, 200, R"({"ip":"192.0.2.7"} x)", false},
      {"top-level array", LookupProviderKind::second_provider, 200, R"([{"ip":"192.0.2.7"}])", false},
      {"white space around", LookupProviderKind::second_provider, 200, " \r\n{\"ip\":\"192.0.2.7\"}\t ", true},
      {"status 201", LookupProviderKind::second_provider, 201, R"({"ip":"192.0.2.7"})", false},
      {"empty body", LookupProviderKind::second_provider, 200, "", false},
      {"not UTF-8", LookupProviderKind::second_provider, 200, "{\"ip\":\"192.0.2.7\",\"x\":\"\xc3\"}", false},
  };
  for (const AnswerRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Any host other than the first gets a 500, so the provider asked next can never turn a
    // refused row into an ok result.
    ScriptTransport transport([&](const HttpRequest& request) {
      if (request.url().starts_with("https://first.test")) return answer(row.status, row.body);
      return answer(500, "{}");
    });
    const LookupProvider first{row.kind, "https://first.test", std::nullopt};
    // The follow-up provider is of the other kind, so moving on is tested in both directions.
    const std::vector<LookupProvider> providers = {
        first, row.kind == LookupProviderKind::ip_api_free_v1 ? two("https://next.test") : one("https://next.test")};
    const IpLookupResult got = lookup_run_provider(transport, testing::OpenSslHostCrypto(), kNowMs, "192.0.2.7", providers);
    // An accepted answer ends the lookup after one request; a refused one causes exactly one more.
    EXPECT_EQ(transport.urls.size(), row.accepted ? 1u : 2u);
    if (!row.accepted) {
      EXPECT_EQ(got, IpLookupResult{.status = LookupStatus::unavailable});
      continue;
    }
    EXPECT_EQ(got.status, LookupStatus::ok);
    EXPECT_EQ(got.provider, row.kind);
    EXPECT_EQ(got.ip, "192.0.2.7");
    EXPECT_EQ(got.country_code, row.country);
    EXPECT_EQ(got.flags, row.flags);
    EXPECT_EQ(got.looked_up_at, "2026-01-01T00:00:00.250Z");
    // Hashes the untouched body, so in the white space row the surrounding blanks and line breaks
    // count too.
    EXPECT_EQ(got.response_sha256,
              base64url_encode(testing::OpenSslHostCrypto().sha256(as_bytes(row.body))));
  }
}

TEST(LookupRunProvider, RequestShapeOrderAndBounds) {
  const testing::OpenSslHostCrypto crypto;
  // A GET with exactly the one header; the first failure moves to the second.
  ScriptTransport transport([](const HttpRequest& request) -> TransportResult {
    // A fault stands for no HTTP response at all. The lambda spells out its return type because
    // its two returns have different types.
    if (request.url().starts_with("https://one.test")) return TransportFault{};
    return answer(200, R"({"ip":"192.0.2.7"})");
  });
  const IpLookupResult got =
      lookup_run_provider(transport, crypto, kNowMs, "192.0.2.7", {one("https://one.test"), two("https://two.test")});
  EXPECT_EQ(got.provider, LookupProviderKind::second_provider);
  ASSERT_EQ(transport.urls.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(transport.methods[i], HttpMethod::get);
    // Compares the complete list, so an additional header would fail as well as a missing one.
    EXPECT_EQ(transport.headers[i], (HttpHeaderList{{"Accept", "application/json"}}));
  }

  // Bodies of exactly 65,536 bytes are read, one byte more is refused.
  for (const std::size_t size : {std::size_t{65'536}, std::size_t{65'537}}) {
    const std::string head = R"({"ip":"192.0.2.7","pad":")";
    // Fills up to exactly `size` bytes, leaving 2 for the closing quote and brace. Both bodies are
    // valid JSON naming the right address, so only the length can decide.
    const std::string body = head + std::string(size - head.size() - 2, 'p') + "\"}";
    ScriptTransport sized([&](const HttpRequest&) { return answer(200, body); });
    EXPECT_EQ(lookup_run_provider(sized, crypto, kNowMs, "192.0.2.7", {two("https://two.test")}).status,
              size == 65'536 ? LookupStatus::ok : LookupStatus::unavailable);
  }

  // An address the lookup cannot use sends nothing.
  for (const std::string& address : {std::string(), std::string("host.test"), std::string("1.2.3.256"),
                                     std::string("00000:0000:0000:0000:0000:ffff:192.168.100.100")}) {
    SCOPED_TRACE(address);
    // The script would give a usable answer, so the refusal has to come from the address before
    // anything is sent.
    ScriptTransport none([](const HttpRequest&) { return answer(200, R"({"ip":"192.0.2.7"})"); });
    EXPECT_EQ(lookup_run_provider(none, crypto, kNowMs, address, {two("https://two.test")}).status,
              LookupStatus::unavailable);
    EXPECT_TRUE(none.urls.empty());
  }

  // The longest address text is still looked up.
  ScriptTransport longest([](const HttpRequest&) {
    // The provider replies with a shorter spelling of the same address, which must match by value.
    return answer(200, R"({"ip":"::ffff:192.168.100.100"})");
  });
  // 45 characters, the upper limit for address text, returned unshortened.
  EXPECT_EQ(lookup_run_provider(longest, crypto, kNowMs, "0000:0000:0000:0000:0000:ffff:192.168.100.100",
                                {two("https://two.test")})
                .ip,
            "0000:0000:0000:0000:0000:ffff:192.168.100.100");

  // From the year 10000 on the provider is passed over; just before it is used.
  ScriptTransport late([](const HttpRequest&) { return answer(200, R"({"ip":"192.0.2.7"})"); });
  // The limit itself is already too late: a time is usable only while it is below
  // `kLookupEndMillis`.
  EXPECT_EQ(lookup_run_provider(late, crypto, kLookupEndMillis, "192.0.2.7", {two("https://two.test")}).status,
            LookupStatus::unavailable);
  // One millisecond earlier is 253,402,300,799 seconds and 999 ms, the last instant a four-digit
  // year can express.
  EXPECT_EQ(lookup_run_provider(late, crypto, kLookupEndMillis - 1, "192.0.2.7", {two("https://two.test")}).looked_up_at,
            "9999-12-31T23:59:59.999Z");

  // A plain second provider and a capitalised scheme are skipped without a request.
  ScriptTransport skipped([](const HttpRequest&) { return answer(200, "{}"); });
  EXPECT_EQ(lookup_run_provider(skipped, crypto, kNowMs, "192.0.2.7",
                                {two("http://two.test", "k"), one("HTTPS://one.test")})
                .status,
            LookupStatus::unavailable);
  // The status alone would prove nothing here, since "{}" would be refused anyway; the empty list
  // shows that neither provider was asked.
  EXPECT_TRUE(skipped.urls.empty());
}

TEST(LookupJson, StatusTextsAndShape) {
  EXPECT_EQ(lookup_status_text(LookupStatus::ok), "ok");
  EXPECT_EQ(lookup_status_text(LookupStatus::unavailable), "unavailable");
  // A provider run ends as ok or unavailable, so this third status is covered only through its
  // text.
  EXPECT_EQ(lookup_status_text(LookupStatus::skipped_route_vpn), "skipped_route_vpn");
  // Members without a value are written as null and not left out, and they appear in alphabetical
  // order, so the text is the same for equal results.
  EXPECT_EQ(wire::json_value_text(ip_lookup_to_json_value(IpLookupResult{.status = LookupStatus::unavailable})),
            R"({"country_code":null,"flags":null,"ip":null,"looked_up_at":null,"provider":null,)"
            R"("response_sha256":null,"status":"unavailable"})");
}

}  // namespace
}  // namespace mivo
