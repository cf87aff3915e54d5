/*
 * Asks web providers about one IP address and reduces the first usable answer to an
 * IpLookupResult. lookup_run_provider checks the address, then tries the providers in list order:
 * a URL is built, the request sent, and the body bounded, parsed and read by the reader for that
 * kind of provider. What the reader took passes through lookup_check_result, which builds the
 * result with status ok. A failed step yields an empty optional, so the loop moves on without a
 * reason, and when no provider is left the status is unavailable.
 */
#include "mivo/core/paid/lookup/ip_lookup.h"

#include <utility>

#include "mivo/core/json/bounded.h"
#include "mivo/core/json/json_value.h"
#include "mivo/core/paid/canonical/canonical.h"
#include "mivo/core/text/base64.h"
#include "mivo/core/time/timestamp.h"
#include "mivo/core/wire/enumerations.h"
#include "mivo/core/wire/paid/ip_literal.h"

namespace mivo {
namespace {

constexpr Failure kAddressInvalid{"looked-up IP address is invalid"};
constexpr Failure kCountryInvalid{"looked-up country code is invalid"};
constexpr Failure kDigestInvalid{"IP lookup response digest is invalid"};

// read_ip_api refuses an answer that lacks status, query, proxy or hosting, so those must stay in
// this list.
constexpr std::string_view kIpApiFields = "status,message,countryCode,proxy,hosting,query";

// The dot is left out: callers that want it literal name it in keep, and the digest check relies
// on its absence.
bool is_unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '~';
}

bool is_country_code(std::string_view text) {
  return text.size() == 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'A' && text[1] <= 'Z';
}

// 45 characters is the longest IPv6 text, the form ending in a dotted IPv4 address; longer input
// never reaches the parser.
bool address_fits(std::string_view address) {
  return !address.empty() && address.size() <= 45 && ip_parse_canonical(address).valid();
}

// A missing or malformed code gives nothing but does not sink the answer: "de" is dropped because
// only two capital letters pass.
std::optional<std::string> country_of(const JsonValue& object, std::string_view name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  if (!is_country_code(text)) return std::nullopt;
  return text;
}

// A flag of the second provider: boolean, null or absent; another type fails.
bool read_optional_flag(const JsonValue& object, std::string_view name, std::optional<bool>& out) {
  const auto it = object.find(name);
  // Absent and null succeed and leave out untouched, so an unknown flag is not turned into false.
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// Compares addresses, not spellings, so "2001:DB8::1" in an answer matches "2001:db8::1" in the
// question, while an answer about another address is refused.
bool ip_member_matches(const JsonValue& object, std::string_view name, std::string_view address) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() && ip_text_equal(it->get_ref<const std::string&>(), address);
}

// The common form to which both readers reduce their provider's JSON.
struct ReadAnswer {
  std::optional<std::string> country_code;
  IpLookupFlags flags;
};

// Both flags must be present as booleans, unlike in read_second. The vpn, tor and abuser flags are
// not set here.
std::optional<ReadAnswer> read_ip_api(const JsonValue& v, std::string_view address) {
  const auto status = v.find("status");
  if (status == v.end() || !status->is_string() || status->get_ref<const std::string&>() != "success") {
    return std::nullopt;
  }
  if (!ip_member_matches(v, "query", address)) return std::nullopt;
  const auto proxy = v.find("proxy");
  const auto hosting = v.find("hosting");
  if (proxy == v.end() || !proxy->is_boolean() || hosting == v.end() || !hosting->is_boolean()) return std::nullopt;
  ReadAnswer out;
  out.flags.proxy = proxy->get<bool>();
  out.flags.hosting = hosting->get<bool>();
  out.country_code = country_of(v, "countryCode");
  return out;
}

// An error member other than null refuses the answer even under HTTP status 200. is_datacenter
// fills the hosting flag, and the country sits one level down, in location.
std::optional<ReadAnswer> read_second(const JsonValue& v, std::string_view address) {
  if (const auto error = v.find("error"); error != v.end() && !error->is_null()) return std::nullopt;
  if (!ip_member_matches(v, "ip", address)) return std::nullopt;
  ReadAnswer out;
  if (!read_optional_flag(v, "is_proxy", out.flags.proxy) || !read_optional_flag(v, "is_vpn", out.flags.vpn) ||
      !read_optional_flag(v, "is_tor", out.flags.tor) || !read_optional_flag(v, "is_datacenter", out.flags.hosting) ||
      !read_optional_flag(v, "is_abuser", out.flags.abuser)) {
    return std::nullopt;
  }
  if (const auto location = v.find("location"); location != v.end() && location->is_object()) {
    out.country_code = country_of(*location, "country_code");
  }
  return out;
}

// One provider's attempt; nothing on any failure.
std::optional<IpLookupResult> ask(HttpTransport& transport, const HostCrypto& crypto, std::int64_t now_ms,
                                  std::string_view address, const LookupProvider& provider) {
  std::optional<std::string> url = lookup_provider_url(provider, address);
  if (!url) return std::nullopt;
  Checked<HttpRequest> request =
      http_request_new(HttpMethod::get, std::move(*url), {{"Accept", "application/json"}}, Bytes{});
  if (!request) return std::nullopt;
  TransportResult sent = transport.send(*request);
  const HttpResponse* response = std::get_if<HttpResponse>(&sent);
  if (response == nullptr || response->status != 200) return std::nullopt;
  const std::string_view body(reinterpret_cast<const char*>(response->body.data()), response->body.size());
  if (body.empty() || body.size() > kLookupAnswerLimit) return std::nullopt;
  Checked<std::string_view> text = json_check_document(body, kLookupAnswerLimit);
  if (!text) return std::nullopt;
  std::optional<JsonValue> value = json_parse_value(*text);
  if (!value || !value->is_object()) return std::nullopt;
  std::optional<ReadAnswer> answer = provider.provider == LookupProviderKind::ip_api_free_v1
                                         ? read_ip_api(*value, address)
                                         : read_second(*value, address);
  if (!answer) return std::nullopt;
  // Hashes the body bytes as received, not the parsed value. The 32 digest bytes become 43
  // unpadded base64url characters, the length lookup_check_result demands.
  const std::string digest = base64url_encode(crypto.sha256(response->body));
  if (now_ms >= kLookupEndMillis) return std::nullopt;
  std::int64_t seconds = now_ms / 1000;
  std::int64_t millis = now_ms % 1000;
  // Division truncates toward zero, so a time before 1970 needs a borrow: -1 ms splits into 0 s
  // and -1 ms, corrected to -1 s and 999 ms. The unsigned cast below needs millis in 0 to 999.
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  Checked<IpLookupResult> result =
      lookup_check_result(provider.provider, address, answer->country_code, answer->flags, digest, seconds,
                          static_cast<std::uint32_t>(millis) * 1'000'000u);
  if (!result) return std::nullopt;
  return std::move(*result);
}

}  // namespace

std::string percent_encode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (is_unreserved(c) || keep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      // The unsigned byte keeps both table indexes in 0 to 15; 0xC3 becomes "%C3".
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0f];
    }
  }
  return out;
}

std::optional<std::string> lookup_provider_url(const LookupProvider& provider, std::string_view address) {
  std::string_view endpoint = provider.endpoint;
  bool secure = false;
  std::size_t scheme = 0;
  if (endpoint.starts_with("https://")) {
    secure = true;
    scheme = 8;
  } else if (endpoint.starts_with("http://")) {
    scheme = 7;
  } else {
    return std::nullopt;
  }
  // The query is appended below, so an endpoint that already has a query or fragment cannot be
  // extended.
  if (endpoint.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  const bool has_path = endpoint.find('/', scheme) != std::string_view::npos;
  while (endpoint.size() > scheme && endpoint.back() == '/') endpoint.remove_suffix(1);
  if (endpoint.size() == scheme) return std::nullopt;
  std::string url(endpoint);
  if (provider.provider == LookupProviderKind::ip_api_free_v1) {
    url += "/json/";
    // Colons stay literal in the path, giving "/json/2001:db8::1"; the query form below encodes
    // them as "2001%3Adb8%3A%3A1".
    url += percent_encode(address, ":.");
    url += "?fields=";
    url += kIpApiFields;
    return url;
  }
  if (!secure) return std::nullopt;  // the key and the address go out over TLS only
  if (!has_path) url += '/';
  url += "?q=";
  url += percent_encode(address, ".");
  if (provider.api_key) {
    url += "&key=";
    url += percent_encode(*provider.api_key, ".");
  }
  return url;
}

// The first failing check decides the failure, in the order address, country, digest, time. An
// absent country is accepted.
Checked<IpLookupResult> lookup_check_result(LookupProviderKind kind, std::string_view address,
                                            const std::optional<std::string>& country_code,
                                            const IpLookupFlags& flags, std::string_view digest,
                                            std::int64_t seconds, std::uint32_t nanoseconds) {
  if (address.size() < 2 || !address_fits(address)) return kAddressInvalid;
  if (country_code && !is_country_code(*country_code)) return kCountryInvalid;
  if (digest.size() != 43) return kDigestInvalid;
  for (const char c : digest) {
    if (!is_unreserved(c) || c == '~') return kDigestInvalid;
  }
  Checked<UtcInstant> at = UtcInstant::make(seconds, nanoseconds);
  if (!at) return at.failure();
  return IpLookupResult{.status = LookupStatus::ok,
                        .provider = kind,
                        .ip = std::string(address),
                        .country_code = country_code,
                        .flags = flags,
                        .response_sha256 = std::string(digest),
                        .looked_up_at = format_utc_timestamp(*at)};
}

// An unfit address returns before anything is sent. An empty provider list also gives unavailable.
IpLookupResult lookup_run_provider(HttpTransport& transport, const HostCrypto& crypto, std::int64_t now_ms,
                                   std::string_view address, const std::vector<LookupProvider>& providers) {
  if (!address_fits(address)) return IpLookupResult{.status = LookupStatus::unavailable};
  for (const LookupProvider& provider : providers) {
    if (std::optional<IpLookupResult> result = ask(transport, crypto, now_ms, address, provider)) {
      return std::move(*result);
    }
  }
  return IpLookupResult{.status = LookupStatus::unavailable};
}

std::string_view lookup_status_text(LookupStatus status) {
  // The spellings are indexed by enumerator value, so their order must follow the enumeration.
  return wire::EnumSpec<LookupStatus>::spellings[static_cast<std::size_t>(status)];
}

}  // namespace mivo
