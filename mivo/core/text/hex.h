// Lower-case hexadecimal, the one spelling the library writes for digests,
// identifiers and keys.
#pragma once

#include <string>

#include "mivo/core/bytes.h"

namespace mivo {

// Two lower-case digits per byte, high nibble first.
std::string hex_encode_lower(ByteView bytes);

// True for one of 0-9 and a-f.
constexpr bool is_lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The value of one hexadecimal digit of either case, or -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace mivo
