/*
 * Writes bytes as hexadecimal text by looking up each half of a byte in a digit table.
 */
#include "mivo/core/text/hex.h"

namespace mivo {

std::string hex_encode_lower(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace mivo
