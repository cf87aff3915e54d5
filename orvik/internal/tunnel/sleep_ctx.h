// A pause that a session's cancellation cuts short.
#pragma once
#include "base/context.h"

namespace norvale::orvik::tunnel {

// Waits `d` on the context's clock or until the context ends; answers the
// context's error when it ended first. A `d` of 0 or less only answers the
// context's error, if any.
Error sleepCtx(const Context& ctx, Duration d);

}  // namespace norvale::orvik::tunnel
