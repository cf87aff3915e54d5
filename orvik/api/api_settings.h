// Where the WARP registration API is and what every request to it carries:
// its origin (a build setting, empty in the default build, so such a build
// registers nothing), its fixed paths and headers, and the bound on answers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "internal/network/http/client.h"

namespace norvale::orvik::api {

inline constexpr std::string_view kRegisterPath = "/v0a4471/reg";
// Followed by the registration's id.
inline constexpr std::string_view kDevicePathPrefix = "/v0a4471/reg/";
// The longest answer read from the API.
inline constexpr std::int64_t kResponseLimit = 1 << 20;

inline constexpr std::string_view kUserAgent = "WARP for Android";
inline constexpr std::string_view kClientVersion = "a-6.35-4471";
inline constexpr std::string_view kContentType = "application/json; charset=UTF-8";

// The origin ("https://host" or "https://host:port") this build was made with.
const std::string& BuildApiOrigin();

struct ApiSettings {
  std::string origin = BuildApiOrigin();
  // Stamps the moment the terms of service are accepted.
  const Clock* clock = &SystemClock();
};

// A request for `path` at `origin` with the API's four fixed headers. Fails
// when the origin is unset or is not a bare http(s) origin.
Result<network::Request> NewApiRequest(std::string method, std::string_view origin, std::string_view path,
                                       std::string body);

// Adds "Authorization: Bearer <token>"; a token that a header cannot carry
// (control characters) fails without being quoted.
Error SetBearerToken(network::Request& request, std::string_view token);

// `segment` percent-encoded for use as one path segment: unreserved characters
// pass, everything else (including "/", "?" and "#") is escaped.
std::string EscapePathSegment(std::string_view segment);

}  // namespace norvale::orvik::api
