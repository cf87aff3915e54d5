// The order of texts by their UTF-16 code units, which canonical JSON (RFC 8785)
// uses for member names. It differs from byte order for characters above U+FFFF,
// whose surrogate units sort below U+E000..U+FFFF.
#pragma once

#include <compare>
#include <string_view>

namespace mivo {

// Compares two valid UTF-8 texts as UTF-16 unit sequences; a prefix orders first.
std::strong_ordering compare_utf16_order(std::string_view a, std::string_view b);

}  // namespace mivo
