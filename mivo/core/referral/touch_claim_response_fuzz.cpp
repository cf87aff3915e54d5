// Fuzzes the touch claim answer reader for every schema (the first byte picks
// it). An accepted answer is a referral result with a receipt of at least 1 and
// a safe route only beside a valid link candidate, or a paid result whose
// binding passes its rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "mivo/core/referral/claim_rules.h"
#include "mivo/core/referral/touch_claim_response.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto schema = static_cast<mivo::ClaimResponseSchema>(data[0] % 4);
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const mivo::Checked<mivo::TouchClaimResult> result = mivo::read_touch_claim_response(schema, body);
  if (!result) {
    if (result.failure().text().empty()) std::abort();
    return 0;
  }
  if (const auto* referral = std::get_if<mivo::ReferralClaimResult>(&*result)) {
    if (referral->candidate.receipt_sequence < 1) std::abort();
    if (referral->safe_route &&
        (!referral->candidate.valid || referral->candidate.kind != mivo::CandidateKind::link ||
         !mivo::check_safe_route(*referral->safe_route))) {
      std::abort();
    }
  } else {
    const auto& paid = std::get<mivo::PaidClaimResult>(*result);
    if (schema == mivo::ClaimResponseSchema::schema_2 || schema == mivo::ClaimResponseSchema::candidate_only) std::abort();
    if (!mivo::validate_paid_touch(paid.paid)) std::abort();
  }
  return 0;
}
