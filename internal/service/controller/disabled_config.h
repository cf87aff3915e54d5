// The remote configuration used when the product is disabled before any
// configuration was ever stored: "a" false, no disclaimer, and every screen slot
// present with an empty value, so the screens always find the slots they read.
#pragma once

#include "internal/service/store/persistent.h"

namespace norvale::controller {

// Number of token, proxy and ticker slots.
inline constexpr int kConfigSlots = 20;

store::RemoteConfig DisabledConfig();

}  // namespace norvale::controller
