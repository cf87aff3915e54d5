/*
 * Decides whether a fetched configuration may replace or confirm the cached one. The three header
 * checks run first and apply to every status; then a 200 is hashed, parsed and compared with the
 * binding, while a 304 is compared with the cached tag. The helpers work on views of the header
 * text, and the results that leave here hold their own copies. Every refusal returns the same
 * prepared failure value.
 */
#include "mivo/core/config/response.h"

#include <algorithm>
#include <cstring>

#include "mivo/core/platform/host/header_block.h"
#include "mivo/core/text/base64.h"

namespace mivo {
namespace {

// The opening quotation mark belongs to the prefix, which makes it 11 bytes. With 43 digest
// characters and the closing mark the tag is 11 + 43 + 1 = 55 bytes, so a change here also changes
// kSdkConfigEtagBytes.
constexpr std::string_view kEtagPrefix = "\"sdkcfg-v1-";

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // The sizes must be compared first: std::equal gets no end for b and would read past a shorter
  // one.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool etag_form_valid(std::string_view tag) {
  // The exact size comes first, so back() and the 43 bytes from offset 11 exist. A weak tag fails
  // here, since it starts with W/ instead of the quotation mark.
  if (tag.size() != kSdkConfigEtagBytes || !tag.starts_with(kEtagPrefix) || tag.back() != '"') return false;
  const std::string_view digest = tag.substr(kEtagPrefix.size(), 43);
  return config_digest_text_valid(digest);
}

bool cache_control_valid(std::string_view value) {
  bool has_private = false;
  bool has_no_cache = false;
  bool has_no_transform = false;
  // The loop goes on after all three directives are found, because a later "public" or malformed
  // piece must still refuse the value.
  for (const std::string_view piece : header_value_tokens(value)) {
    if (piece.empty()) return false;
    // Only the name before "=" counts, so "max-age=0" is checked as "max-age". The second trim
    // removes a space left before the "=".
    const std::string_view name = trim_spaces(piece.substr(0, piece.find('=')));
    if (!http_token_valid(name)) return false;
    if (equal_ignoring_ascii_case(name, "public")) return false;
    has_private = has_private || equal_ignoring_ascii_case(name, "private");
    has_no_cache = has_no_cache || equal_ignoring_ascii_case(name, "no-cache");
    has_no_transform = has_no_transform || equal_ignoring_ascii_case(name, "no-transform");
  }
  return has_private && has_no_cache && has_no_transform;
}

bool vary_valid(std::string_view value) {
  bool names_installation = false;
  for (const std::string_view piece : header_value_tokens(value)) {
    // An empty piece is "response header contains an empty value"; the reason is dropped.
    if (!http_token_valid(piece)) return false;
    names_installation = names_installation || equal_ignoring_ascii_case(piece, "X-Referral-Installation-ID");
  }
  // A lone "*" is a valid token but does not name the header, so it ends here as false.
  return names_installation;
}

}  // namespace

std::string sdk_config_etag(const HostCrypto& crypto, ByteView body) {
  std::string tag(kEtagPrefix);
  tag += base64url_encode(crypto.sha256(body));
  tag += '"';
  return tag;
}

std::vector<std::string_view> header_value_tokens(std::string_view value) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) {
      // The rest after the last comma is always added, so the result has at least one piece. For
      // "a," start becomes 2, the size of the text, where substr still gives an empty piece.
      pieces.push_back(trim_spaces(value.substr(start)));
      return pieces;
    }
    pieces.push_back(trim_spaces(value.substr(start, comma - start)));
    start = comma + 1;
  }
}

bool http_token_valid(std::string_view text) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  // all_of is true for an empty range, so the empty text needs its own test.
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSymbols.find(c) != std::string_view::npos;
  });
}

SdkConfigResponseCheck check_sdk_config_response(const HostCrypto& crypto, const HttpResponse& response,
                                                 const SdkConfigBinding& binding,
                                                 std::optional<std::string_view> cached_etag) {
  const SdkConfigResponseFailure failed{.status = response.status, .retry_due = false};
  const HttpHeaderList& headers = response.headers;

  Checked<std::string_view> etag = http_header_single(headers, "ETag");
  if (!etag || !etag_form_valid(*etag)) return failed;
  Checked<std::string_view> cache_control = http_header_single(headers, "Cache-Control");
  if (!cache_control || !cache_control_valid(*cache_control)) return failed;
  Checked<std::string_view> vary = http_header_single(headers, "Vary");
  if (!vary || !vary_valid(*vary)) return failed;

  if (response.status == 200) {
    Checked<std::string_view> content_type = http_header_single(headers, "Content-Type");
    if (!content_type || !equal_ignoring_ascii_case(*content_type, "application/json")) return failed;
    // The tag is recomputed before parsing, so only a body whose exact bytes match its tag reaches
    // the parser.
    if (sdk_config_etag(crypto, response.body) != *etag) return failed;
    Checked<WindowsSdkConfig> config = validate_sdk_config(crypto, ByteView(response.body));
    if (!config) return failed;
    if (!config_binding_matches_config(binding, *config)) return failed;
    return SdkConfigFresh{.body = response.body, .etag = std::string(*etag), .config = std::move(*config)};
  }
  if (response.status == 304) {
    if (http_header_present(headers, "Content-Type")) return failed;
    if (!response.body.empty()) return failed;
    // Without a cached tag, as on a first fetch, a 304 confirms nothing and is refused.
    if (!cached_etag || cached_etag->size() != kSdkConfigEtagBytes || *cached_etag != *etag) return failed;
    return SdkConfigNotModified{.etag = std::string(*etag)};
  }
  return failed;
}

}  // namespace mivo
