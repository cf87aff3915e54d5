// The made-up identity a registration presents: a WireGuard-shaped key value
// (MASQUE enrols its real key later, so no private key belongs to this one)
// and an Android-style serial number. Both come from the system's
// cryptographically secure random source.
#pragma once

#include <string>

#include "base/result.h"

namespace norvale::orvik::api {

// 32 random bytes in standard Base64: 44 characters.
Result<std::string> GenerateRandomWgPubkey();

// 8 random bytes as 16 lower-case hexadecimal digits.
Result<std::string> GenerateRandomAndroidSerial();

}  // namespace norvale::orvik::api
