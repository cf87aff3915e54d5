// Requests to the attribution back end, signed or not. A signed request proves
// which installation sends it: the installation key signs a canonical text of
// the method, path, optional query, timestamp, nonce and body digest, and four
// headers (five when the query is covered) carry the proof. `build_signed_request`
// is the one road every worker request takes: it signs when asked, builds the
// URL from the server origin, bounds the body, sends through the runtime's
// transport and judges the answer by the caller's accepted statuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mivo/core/bytes.h"
#include "mivo/core/checked.h"
#include "mivo/core/host/host_clock.h"
#include "mivo/core/host/host_crypto.h"
#include "mivo/core/host/installation_key.h"
#include "mivo/core/platform/host/exchange.h"
#include "mivo/core/platform/host/http_types.h"

namespace mivo {

// 0: not signed; 1: signed with the version 1 text (a query is sent but not
// covered); 2: signed with the version 2 text, which covers the query.
enum class SigningMode : std::uint8_t { none = 0, v1 = 1, v2 = 2 };

inline constexpr std::string_view kHeaderInstallationId = "X-Referral-Installation-ID";
inline constexpr std::string_view kHeaderTimestamp = "X-Referral-Timestamp";
inline constexpr std::string_view kHeaderNonce = "X-Referral-Nonce";
inline constexpr std::string_view kHeaderSignature = "X-Referral-Signature";
inline constexpr std::string_view kHeaderSignatureVersion = "X-Referral-Signature-Version";

inline constexpr std::string_view kPathRefused = "path must contain only the escaped URL path";
inline constexpr std::string_view kQueryRefused = "query must be the exact raw query without a leading question mark";

struct ApiRequest {
  HttpHeaderList headers;
  Bytes body;
  std::string path;  // begins with "/", already percent-escaped
  std::vector<std::uint16_t> accepted;
  std::optional<std::string> query;  // raw, without the leading "?"
  HttpMethod method = HttpMethod::post;
  SigningMode signing = SigningMode::none;
};

// A POST with the JSON body and "Content-Type: application/json" as its first
// header.
ApiRequest json_request_new(std::string path, std::string_view body, std::vector<std::uint16_t> accepted,
                            SigningMode signing);

struct SignatureInput {
  std::string_view installation_id;
  HttpMethod method = HttpMethod::post;
  std::string_view path;
  ByteView body;
  std::optional<std::string_view> query;  // only when it is covered (mode 2)
  std::uint64_t timestamp = 0;             // Unix seconds
  std::string_view nonce;
};

// The text the key signs: six lines (version 1) or seven with the query
// (version 2), joined by line feeds, none at the end. Refusals:
// kPathRefused, kQueryRefused.
Checked<std::string> canonical_request_text(const HostCrypto& crypto, const SignatureInput& input);

enum class SigningFailureKind : std::uint8_t { text, key_missing, other };

struct SigningFailure {
  SigningFailureKind kind = SigningFailureKind::other;
  Failure text{""};  // with `text`
};

// The signature headers in their order; the version header only when the
// query is covered.
Checked<HttpHeaderList, SigningFailure> sign_request_headers(const HostCrypto& crypto, const InstallationKey& key,
                                                             const SignatureInput& input);

// What a request needs of the runtime. `installation_id` is set once the
// installation is bootstrapped; `key` is the opened installation key, if any.
struct RequestSender {
  const HostCrypto& crypto;
  const HostClock& clock;
  HttpTransport& transport;
  std::string_view server_origin;
  std::optional<std::string_view> installation_id;
  const InstallationKey* key = nullptr;
};

// The installation key no longer exists: not a failure code; callers reload
// the identity instead of retrying.
struct KeyUnavailable {
  friend bool operator==(KeyUnavailable, KeyUnavailable) = default;
};

using SignedRequestResult = std::variant<HttpResponse, RequestFailure, KeyUnavailable>;

// Local failures carry status 0 and are retryable: "client_error" (signed
// before bootstrap, path or query refused, body over 1 MiB) and "signing_busy"
// (the key failed for another reason than being missing). Nothing is sent then.
SignedRequestResult build_signed_request(const RequestSender& sender, const ApiRequest& request);

}  // namespace mivo
