// See decimal.h.
#include "internal/service/catalogue/decimal.h"

#include <limits>

namespace norvale::catalogue {

// Turns the text into a number in two passes: the first rejects any non-digit, the second builds
// the magnitude unsigned and applies the sign last. Checking first means a long run of digits with
// a stray letter at its end gives 0, not a limit.
std::int64_t SaturatingInt64(std::string_view text) {
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Also catches a lone sign, whose text is empty once the sign is removed.
  if (text.empty()) return 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  // The magnitude in unsigned arithmetic, stopping once it passes the limit of the sign.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : std::numeric_limits<std::int64_t>::max();
  std::uint64_t magnitude = 0;
  for (char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests whether magnitude * 10 + digit would pass the limit without computing it, since the
    // product could wrap. For positive text at 922337203685477580, a next digit 7 still fits and 8
    // saturates.
    if (magnitude > (limit - digit) / 10) {
      return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    magnitude = magnitude * 10 + digit;
  }
  // A magnitude of 2^63 does not fit the signed type before negation, so the minimum is returned
  // directly.
  if (negative) return magnitude == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace norvale::catalogue
