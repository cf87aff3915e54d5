// Cryptographically secure random bytes from the kernel.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace norvale::platform {

// Fills `out` from getrandom(2); blocks only until the kernel's pool is ready.
Error FillRandom(std::span<std::uint8_t> out);

}  // namespace norvale::platform
