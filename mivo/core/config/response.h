// The check of a fetched SDK configuration response: private, untransformed and
// not shared by caches on the way, identified by an entity tag that is the
// digest of its exact bytes, and (for 200) a configuration issued for this very
// binding. Every refusal is one outcome, "invalid_response" with the status and
// no retry due; the reason is not kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mivo/core/bytes.h"
#include "mivo/core/config/contract.h"
#include "mivo/core/host/host_crypto.h"
#include "mivo/core/platform/host/http_types.h"

namespace mivo {

inline constexpr std::size_t kSdkConfigEtagBytes = 55;

// A quotation mark, "sdkcfg-v1-", the unpadded base64url SHA-256 of the body,
// a quotation mark.
std::string sdk_config_etag(const HostCrypto& crypto, ByteView body);

// The value cut at every ",", each piece trimmed of spaces and tabs; empty
// pieces are kept, a trailing one included. Views into `value`.
std::vector<std::string_view> header_value_tokens(std::string_view value);

// One or more RFC 9110 token characters (letters, digits, !#$%&'*+-.^_`|~).
bool http_token_valid(std::string_view text);

struct SdkConfigFresh {
  Bytes body;
  std::string etag;
  WindowsSdkConfig config;
};

struct SdkConfigNotModified {
  std::string etag;
};

struct SdkConfigResponseFailure {
  static constexpr std::string_view kOutcomeCode = "invalid_response";
  std::uint16_t status = 0;
  bool retry_due = false;
};

using SdkConfigResponseCheck = std::variant<SdkConfigFresh, SdkConfigNotModified, SdkConfigResponseFailure>;

// The six steps: ETag form, Cache-Control, Vary, then 200 (content type, tag of
// the body, contract, binding) or 304 (no content type, no body, the cached
// tag); any other status fails.
SdkConfigResponseCheck check_sdk_config_response(const HostCrypto& crypto, const HttpResponse& response,
                                                 const SdkConfigBinding& binding,
                                                 std::optional<std::string_view> cached_etag);

}  // namespace mivo
