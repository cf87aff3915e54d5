// The catalogue's quality figures as signed 64-bit numbers. The catalogue's
// figures are not always numbers and some relays report absurd ones, so a bad
// field reads as 0 and an out-of-range one as the nearest 64-bit limit rather
// than failing the row.
#pragma once

#include <cstdint>
#include <string_view>

namespace norvale::catalogue {

// A decimal integer with an optional leading "+" or "-" and at least one digit,
// nothing else; beyond the 64-bit range it saturates by its sign. Anything else
// reads as 0.
std::int64_t SaturatingInt64(std::string_view text);

}  // namespace norvale::catalogue
