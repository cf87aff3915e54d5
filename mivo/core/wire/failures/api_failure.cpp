/*
 * Builds failure records whose retry flag tells a worker whether to try again: transport faults
 * and local failures are retryable, an oversized response follows its status, and an unusable
 * answer is final.
 */
#include "mivo/core/wire/failures/api_failure.h"

#include <array>

namespace mivo {

bool status_is_retryable(std::uint16_t status) {
  return status == 408 || status == 425 || status == 429 || (status >= 500 && status <= 599);
}

ApiFailure failure_from_transport_error(TransportErrorKind kind, std::uint16_t status) {
  switch (kind) {
    case TransportErrorKind::timeout:
      return {.code = "network_timeout", .status = 0, .retryable = true};
    case TransportErrorKind::too_large:
      // A response did arrive, so its status is kept and decides: 200 is final, 502 is retryable.
      return {.code = "response_too_large", .status = status, .retryable = status_is_retryable(status)};
    case TransportErrorKind::failure:
    // A value outside the enum, such as one cast from a host's number, also becomes a network
    // error.
    default:
      return {.code = "network_error", .status = 0, .retryable = true};
  }
}

ApiFailure invalid_response_failure(std::uint16_t status) {
  return {.code = "invalid_response", .status = status, .retryable = false};
}

ApiFailure failure_from_text(std::string_view code) {
  return {.code = std::string(code), .status = 0, .retryable = true};
}

bool match_touch_claim_error(std::string_view code) {
  static constexpr std::array<std::string_view, 7> kCodes{
      "touch_expired",    "touch_replayed",       "touch_not_found",        "candidate_limit",
      "invalid_referral", "touch_scope_mismatch", "touch_kind_unsupported",
  };
  for (const std::string_view known : kCodes) {
    if (known.size() == code.size() && known == code) return true;
  }
  return false;
}

}  // namespace mivo
