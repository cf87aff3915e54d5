// The worker's referral delivery step, run when the referral commands timer is
// due: it takes the start-up evidence, drives one workflow run through its
// exchanges with the back end (redeem a typed code, resolve the incoming link,
// claim each touch, activate), keeps the attribution touch documents as claims
// come back, and ends the run by its result (delivery finished, retry
// scheduled, identity reloaded, module status recomputed, or nothing while
// stopping). With `referrals` off it sends the plain activation only.
//
// Worker thread only. The shared state lock is taken to read the stopping flag
// and by the publishing calls; no lock is held during an exchange.
#pragma once

#include <memory>
#include <string_view>

#include "mivo/core/runtime/referrals/referral_commands.h"

namespace mivo {

inline constexpr std::string_view kRedeemPath = "/v1/referral-codes/redeem";
inline constexpr std::string_view kTouchClaimPath = "/v1/referral-touches/claim";
inline constexpr Failure kTimestampYearTooLarge{"timestamp year must have four digits"};
// The first wall-clock millisecond of the year 10000.
inline constexpr std::uint64_t kYear10000WallMs = 253'402'300'800'000;

void run_referral_workflow(WorkerContext& context, ReferralCommandState& state);

// Fills the worker's referral delivery seam with the step over `state`.
void install_referral_run_step(WorkerSeams& seams, std::shared_ptr<ReferralCommandState> state);

}  // namespace mivo
