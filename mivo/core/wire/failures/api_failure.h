// The one failure record of an exchange with the back end, and the rules that
// build it: from a transport fault, from a refused status and its error body,
// from an answer the caller cannot use, and from a local failure that prevented
// the request. Workers decide from `retryable` whether to try again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mivo {

struct ApiFailure {
  std::string code;          // lower-case snake_case failure word
  std::uint16_t status = 0;  // HTTP status of the failed response; 0 without one
  bool retryable = false;

  friend bool operator==(const ApiFailure&, const ApiFailure&) = default;
};

// The runtime's name for the same record.
using RequestFailure = ApiFailure;

// How a transport fails; the host's send callback reports them as 1, 2, 3.
enum class TransportErrorKind : std::uint8_t { failure = 1, timeout = 2, too_large = 3 };

// 408, 425, 429 and 500..599.
bool status_is_retryable(std::uint16_t status);

// "network_error" or "network_timeout" (status 0, retryable), or
// "response_too_large" with `status` (which only that kind carries) and the
// status rule.
ApiFailure failure_from_transport_error(TransportErrorKind kind, std::uint16_t status);

// The failure of a response whose status the caller did not accept: the error
// body's top-level "error" word when it is well formed (1 to 64 bytes, a-z
// first, then a-z, 0-9 or "_"), else "http_error". Retryable by the status rule,
// or for 401 with "clock_skew".
ApiFailure classify_http_error_response(std::uint16_t status, std::string_view body);

// "invalid_response" with `status`, never retryable.
ApiFailure invalid_response_failure(std::uint16_t status);

// A local failure named by the caller: that word, status 0, retryable.
ApiFailure failure_from_text(std::string_view code);

// True exactly for the back end's seven refusals of a touch.
bool match_touch_claim_error(std::string_view code);

}  // namespace mivo
