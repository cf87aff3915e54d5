// Event identifiers: version 4 UUIDs made from the host's random bytes, and the
// check that an identifier given by the host is a canonical lower-case UUID.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "mivo/core/checked.h"

namespace mivo {

// The 16 bytes with version 4 and the RFC 4122 variant set, as 36 lower-case
// characters in the groups 8-4-4-4-12.
std::string uuid_v4_from_bytes(std::span<const std::uint8_t, 16> bytes);

// An owned copy of a canonical lower-case UUID of version 1 to 5, or "event ID
// must be a canonical lowercase UUID" / "event ID UUID version must be 1..5".
Checked<std::string> validate_event_id(std::string_view text);

}  // namespace mivo
