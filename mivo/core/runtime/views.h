// The startup state view: one compact JSON object built from the shared state
// while its lock is held.
#pragma once

#include <string>

#include "mivo/core/runtime/runtime_shared.h"

namespace mivo {

// "needs_bootstrap", "awaiting_referral_evidence", "initializing" or "ready" by
// the first rule that applies.
std::string_view startup_state_word(const RuntimeState& state);

std::string snapshot_startup_state(const RuntimeState& state);

}  // namespace mivo
