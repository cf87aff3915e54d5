// RFC 3339 timestamps in UTC as the library reads and writes them: a lenient
// reader (either case of T and Z, 0 to 9 fraction digits) for texts from the
// back end and the host, and one canonical spelling (upper-case T and Z, a
// fraction of 0, 3, 6 or 9 digits) for everything the library writes or signs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mivo/core/checked.h"
#include "mivo/core/time/utc_instant.h"

namespace mivo {

// Whole seconds since 1970 of a lenient timestamp (the fraction is checked and
// dropped); nullopt when refused — callers give their own words.
std::optional<std::int64_t> parse_utc_timestamp_seconds(std::string_view text);

// The instant of a lenient timestamp, or "timestamp is not an RFC 3339 UTC instant".
Checked<UtcInstant> parse_utc_timestamp(std::string_view text);

// The instant of a text in canonical form only, or "timestamp is not canonical UTC".
Checked<UtcInstant> check_canonical_timestamp(std::string_view text);

// The canonical text: YYYY-MM-DDTHH:MM:SS, a fraction of 3, 6 or 9 digits only
// when the nanoseconds are not zero, then Z.
std::string format_utc_timestamp(UtcInstant instant);

}  // namespace mivo
