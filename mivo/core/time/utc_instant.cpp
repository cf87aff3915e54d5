/*
 * Both makers test the range before they call the private constructor, which checks nothing
 * itself.
 */
#include "mivo/core/time/utc_instant.h"

namespace mivo {

namespace {
constexpr Failure kYearDigits{"timestamp year must have four digits"};
}

Checked<UtcInstant> UtcInstant::make(std::int64_t seconds, std::uint32_t nanoseconds) {
  if (nanoseconds >= 1'000'000'000) return Failure{"nanoseconds must be below one second"};
  if (seconds < kMinSeconds || seconds >= kEndSeconds) return kYearDigits;
  return UtcInstant(seconds, nanoseconds);
}

Checked<UtcInstant> UtcInstant::from_unix_millis(std::int64_t milliseconds) {
  if (milliseconds < kMinSeconds * 1000 || milliseconds >= kEndSeconds * 1000) return kYearDigits;
  std::int64_t seconds = milliseconds / 1000;
  std::int64_t rest = milliseconds % 1000;
  // For -1 ms the division gives 0 and rest -1, which become second -1 and 999 ms, stored as
  // 999,000,000 ns.
  if (rest < 0) {  // floor, not truncation
    rest += 1000;
    seconds -= 1;
  }
  return UtcInstant(seconds, static_cast<std::uint32_t>(rest) * 1'000'000u);
}

}  // namespace mivo
