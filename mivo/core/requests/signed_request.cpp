/*
 * Turns an `ApiRequest` into one exchange with the back end. `build_signed_request` starts from
 * the caller's headers and, when signing is asked for, draws a nonce, reads the clock and passes
 * both to `sign_request_headers`, which signs what `canonical_request_text` composes. The same
 * path, query and body then go into the URL and the request, so what is sent matches what was
 * signed. A refusal before the exchange comes back as a `RequestFailure` or `KeyUnavailable`, and
 * the transport is not called.
 */
#include "mivo/core/requests/signed_request.h"

#include <array>
#include <set>

#include "mivo/core/text/base64.h"
#include "mivo/core/text/hex.h"
#include "mivo/core/wire/checks/p256.h"

namespace mivo {
namespace {

// A multiple of three, so base64url gives 24 characters with no partial group at the end.
constexpr std::size_t kNonceBytes = 18;

bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Letters, digits, the listed marks and %XX escapes whose digits pass `hex`.
bool escaped_text(std::string_view text, std::string_view marks, bool (*hex)(char)) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: for "a=%2" the '%' is at 2 and i + 2 equals the
      // size, so it is refused before a byte past the end is read.
      if (i + 2 >= text.size() || !hex(text[i + 1]) || !hex(text[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!is_alnum(c) && marks.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// '?' and '#' are not among the marks, so a path that still carries a query or fragment is
// refused.
bool path_valid(std::string_view path) {
  return !path.empty() && path.front() == '/' && escaped_text(path, "-._~!$&'()*+,;=:@/", is_hex);
}

// Accepts name=value pairs joined by '&', with neither side empty and no name twice. Names are
// compared as raw text, so "a" and "%61" count as different names.
bool query_valid(std::string_view query) {
  // '?' is allowed further in, so only this check stops a leading one; without it "?a=1" would
  // pass with the name "?a".
  if (query.empty() || query.front() == '?' || query.back() == '&') return false;
  if (!escaped_text(query, "-._~!$'()*+,;=:@/?&", is_upper_hex)) return false;
  std::set<std::string_view> names;
  std::size_t start = 0;
  // For "a=1&b=2", seven characters long, the parts start at 0 and 4; the last sets start to 8,
  // which ends the loop.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view part = query.substr(start, end - start);
    const std::size_t eq = part.find('=');
    // A second '=' is refused, so a value that needs one must carry it as %3D.
    if (eq == std::string_view::npos || part.find('=', eq + 1) != std::string_view::npos) return false;
    if (eq == 0 || eq + 1 == part.size()) return false;
    if (!names.insert(part.substr(0, eq)).second) return false;
    start = end + 1;
  }
  return true;
}

RequestFailure local_failure(std::string_view code) { return failure_from_text(code); }

}  // namespace

// The body is copied as it stands; nothing here checks that it is JSON.
ApiRequest json_request_new(std::string path, std::string_view body, std::vector<std::uint16_t> accepted,
                            SigningMode signing) {
  ApiRequest request;
  request.headers.push_back({"Content-Type", "application/json"});
  request.body.assign(body.begin(), body.end());
  request.path = std::move(path);
  request.accepted = std::move(accepted);
  request.method = HttpMethod::post;
  request.signing = signing;
  return request;
}

// The installation ID is not part of the text and travels only in its header. The path is checked
// first, so it names the refusal when both path and query are bad.
Checked<std::string> canonical_request_text(const HostCrypto& crypto, const SignatureInput& input) {
  if (!path_valid(input.path)) return Failure{kPathRefused};
  if (input.query && !query_valid(*input.query)) return Failure{kQueryRefused};
  const Sha256Digest digest = crypto.sha256(input.body);
  std::string text = input.query ? "REFERRAL-SIGNATURE-V2\n" : "REFERRAL-SIGNATURE-V1\n";
  text += std::to_string(input.timestamp);
  text += '\n';
  text += input.nonce;
  text += '\n';
  text += http_method_word(input.method);
  text += '\n';
  text += input.path;
  text += '\n';
  if (input.query) {
    text += *input.query;
    text += '\n';
  }
  text += hex_encode_lower(digest);
  return text;
}

Checked<HttpHeaderList, SigningFailure> sign_request_headers(const HostCrypto& crypto, const InstallationKey& key,
                                                             const SignatureInput& input) {
  Checked<std::string> text = canonical_request_text(crypto, input);
  if (!text) return SigningFailure{SigningFailureKind::text, text.failure()};
  const ByteView message(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  Checked<P256Bytes, KeyError> signature = key.sign(message);
  if (!signature) {
    // A missing key is kept apart because the caller answers it with `KeyUnavailable` rather than
    // a retryable failure.
    return SigningFailure{signature.failure() == KeyError::key_not_found ? SigningFailureKind::key_missing
                                                                          : SigningFailureKind::other,
                          Failure{""}};
  }
  if (!es256_check_signature(*signature)) return SigningFailure{SigningFailureKind::other, Failure{""}};

  HttpHeaderList headers;
  headers.push_back({std::string(kHeaderInstallationId), std::string(input.installation_id)});
  headers.push_back({std::string(kHeaderTimestamp), std::to_string(input.timestamp)});
  headers.push_back({std::string(kHeaderNonce), std::string(input.nonce)});
  headers.push_back({std::string(kHeaderSignature), base64url_encode(*signature)});
  if (input.query) headers.push_back({std::string(kHeaderSignatureVersion), "2"});
  return headers;
}

SignedRequestResult build_signed_request(const RequestSender& sender, const ApiRequest& request) {
  HttpHeaderList headers = request.headers;
  if (request.signing != SigningMode::none) {
    if (!sender.installation_id || sender.installation_id->empty()) return local_failure("client_error");
    std::array<std::uint8_t, kNonceBytes> random{};
    sender.crypto.fill_random(random);
    const std::string nonce = base64url_encode(random);
    // The input only borrows, so `nonce` must stay alive until signing is done. Milliseconds are
    // cut, not rounded: 1'999 gives second 1.
    const SignatureInput input{
        .installation_id = *sender.installation_id,
        .method = request.method,
        .path = request.path,
        .body = request.body,
        // Mode 2 covers the query; without one there is nothing to cover, which
        // the text rules refuse like an empty query.
        .query = request.signing == SigningMode::v2
                     ? std::optional<std::string_view>(request.query ? std::string_view(*request.query) : "")
                     : std::nullopt,
        .timestamp = sender.clock.now().wall_ms / 1'000,
        .nonce = nonce,
    };
    // The text is composed here only for its checks, so a bad path or query gives "client_error"
    // whether or not there is a key.
    if (sender.key == nullptr) {
      if (!canonical_request_text(sender.crypto, input)) return local_failure("client_error");
      return KeyUnavailable{};
    }
    Checked<HttpHeaderList, SigningFailure> signature = sign_request_headers(sender.crypto, *sender.key, input);
    if (!signature) {
      switch (signature.failure().kind) {
        case SigningFailureKind::text: return local_failure("client_error");
        case SigningFailureKind::key_missing: return KeyUnavailable{};
        case SigningFailureKind::other: return local_failure("signing_busy");
      }
    }
    for (HttpHeader& header : *signature) headers.push_back(std::move(header));
  }

  // Origin and path are joined without a separator; the path brings its own slash. An unsigned
  // path has passed no check by now, nor has a query outside mode 2.
  std::string url(sender.server_origin);
  url += request.path;
  if (request.query) {
    url += '?';
    url += *request.query;
  }
  Checked<HttpRequest> built = http_request_new(request.method, std::move(url), std::move(headers), request.body);
  if (!built) return local_failure("client_error");
  ExchangeResult result = http_exchange_expect_status(sender.transport, *built, request.accepted);
  if (auto* response = std::get_if<HttpResponse>(&result)) return std::move(*response);
  return std::move(std::get<RequestFailure>(result));
}

}  // namespace mivo
