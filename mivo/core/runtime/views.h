// The published views and the diagnostic snapshot: compact JSON objects with
// their members in a fixed order, absent values written as null. The state
// views are built from the shared state while its lock is held, so each shows
// one publication; none of the writers fails.
#pragma once

#include <string>
#include <string_view>

#include "mivo/core/referral/referral_link.h"
#include "mivo/core/runtime/runtime_shared.h"
#include "mivo/core/runtime/startup_evidence.h"

namespace mivo {

inline constexpr std::string_view kSdkVersion = "1.4.0";
inline constexpr std::uint64_t kPendingPersistenceCapacity = 513;

// "needs_bootstrap", "awaiting_referral_evidence", "initializing" or "ready" by
// the first rule that applies.
std::string_view startup_state_word(const RuntimeState& state);

std::string snapshot_startup_state(const RuntimeState& state);
std::string snapshot_safe_routes(const RuntimeState& state);
std::string snapshot_referral_status(const RuntimeState& state);
std::string snapshot_attribution_touch(const RuntimeState& state);
std::string snapshot_share_assets(const ShareAssets& assets);
// The installer token view: no runtime state, no change sequence.
std::string snapshot_installer_token(std::string_view token, HandoffSource source);
std::string snapshot_diagnostic(const RuntimeState& state);

// The referral progress of a status: min(max(A, 0), D) x 10000 / D with
// D = max(R, 1), computed in 64 bits.
std::int32_t completion_basis_points(std::int32_t active, std::int32_t required);

}  // namespace mivo
