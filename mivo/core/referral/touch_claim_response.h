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
Checked<TouchClaimResult> accept_referral_candidate(Candidate candidate, std::optional<SafeRouteDelivery> safe_route,
                                                    std::optional<Acquisition> acquisition);

}  // namespace mivo
