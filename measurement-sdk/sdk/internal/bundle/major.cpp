#include <charconv>
#include <limits>

#include "measurement-sdk/sdk/internal/bundle/bundle.h"

namespace norvale::msdk::bundle {

std::int64_t major(std::string_view version) {
  std::string_view text = version.substr(0, version.find('.'));
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() < '0' || text.front() > '9') return 0;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (end != text.data() + text.size()) {
    // Anything but digits: not a number. from_chars stops at the first non-digit
    // even after an overflow, so that case lands here too.
    return 0;
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (ec == std::errc::result_out_of_range || magnitude > kMax + 1) return std::numeric_limits<std::int64_t>::min();
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (ec == std::errc::result_out_of_range || magnitude > kMax) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace norvale::msdk::bundle
