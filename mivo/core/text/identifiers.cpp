/*
 * Formats 16 given bytes as a version 4 UUID and checks the text form of event identifiers.
 */
#include "mivo/core/text/identifiers.h"

#include <array>

#include "mivo/core/text/hex.h"

namespace mivo {

std::string uuid_v4_from_bytes(std::span<const std::uint8_t, 16> bytes) {
  std::array<std::uint8_t, 16> b;
  std::copy(bytes.begin(), bytes.end(), b.begin());
  // Only the high four bits change, so 0xFF becomes 0x4F.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string hex = hex_encode_lower(b);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < hex.size(); ++i) {
    // These positions count hex digits without dashes; the validator's 8, 13, 18 and 23 count
    // them.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(hex[i]);
  }
  return out;
}

Checked<std::string> validate_event_id(std::string_view text) {
  static constexpr Failure kNotCanonical{"event ID must be a canonical lowercase UUID"};
  // Checked first, so the fixed indexes below stay in range.
  if (text.size() != 36) return kNotCanonical;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_lower_hex_digit(text[i])) return kNotCanonical;
  }
  if (text[14] < '1' || text[14] > '5') return Failure{"event ID UUID version must be 1..5"};
  return std::string(text);
}

}  // namespace mivo
