// Reading the back end's answer to a touch claim, strictly, by the schema the
// claim asked for: bounded, one strict JSON value, exactly the schema's members,
// and either a referral candidate or a paid binding, never both. A refusal is
// one fixed message; the runtime turns it into "invalid_response".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "mivo/core/checked.h"
#include "mivo/core/platform/host/http_types.h"
#include "mivo/core/wire/failures/api_failure.h"
#include "mivo/core/referral/claim_documents.h"
#include "mivo/core/referral/requests.h"

namespace mivo {

struct ReferralClaimResult {
  Candidate candidate;
  std::optional<SafeRouteDelivery> safe_route;
  std::optional<Acquisition> acquisition;
  friend bool operator==(const ReferralClaimResult&, const ReferralClaimResult&) = default;
};

struct PaidClaimResult {
  PaidTouchClaim paid;
  std::optional<Acquisition> acquisition;
  friend bool operator==(const PaidClaimResult&, const PaidClaimResult&) = default;
};

using TouchClaimResult = std::variant<ReferralClaimResult, PaidClaimResult>;

// A bare Candidate through the bounded frame (limit 1,048,576 bytes) with the
// frame's messages, then "candidate receipt sequence must be positive".
Checked<Candidate> candidate_parse_checked(std::string_view body);

Checked<TouchClaimResult> read_touch_claim_response(ClaimResponseSchema schema, std::string_view body);

// The reader of schemas 3 and 4 (`version` is 3 or 4).
Checked<TouchClaimResult> parse_touch_claim_response(std::string_view body, int version);

// The final candidate and safe-route checks shared by schemas 4, 3 and 2.
// Conversions of one part of a claim answer from a parsed value, by JSON type:
// an object by member names, an array by position (a Candidate may leave out its
// trailing optional members), anything else a type failure.
inline wire::ReadResult<ClaimWrapperWire> touch_claim_value_dispatch(const JsonValue& v) {
  return touch_claim_from_value(v);
}
inline wire::ReadResult<Candidate> candidate_value_dispatch(const JsonValue& v) { return candidate_from_value(v); }
inline wire::ReadResult<SafeRouteDelivery> safe_route_delivery_value_dispatch(const JsonValue& v) {
  return safe_route_delivery_from_value(v);
}
inline wire::ReadResult<PaidTouchClaim> paid_touch_claim_value_dispatch(const JsonValue& v) {
  return paid_touch_claim_from_value(v);
}
inline wire::ReadResult<Acquisition> acquisition_value_dispatch(const JsonValue& v) {
  return acquisition_from_value(v);
}

// The schema 2 answer read from its text within the bounded frame; a reading
// failure is "JSON does not match its schema". No content checks.
Checked<ClaimV2Wire> json_decode_claim_response(std::string_view body);

// The answers as the worker reads them: any failure is the request failure
// "invalid_response" with the answer's status, not retryable.
std::variant<Candidate, RequestFailure> parse_candidate_response(const HttpResponse& response);
std::variant<TouchClaimResult, RequestFailure> parse_touch_claim_answer(ClaimResponseSchema schema,
                                                                        const HttpResponse& response);

Checked<TouchClaimResult> accept_referral_candidate(Candidate candidate, std::optional<SafeRouteDelivery> safe_route,
                                                    std::optional<Acquisition> acquisition);

}  // namespace mivo
