// UtcInstant: a point in time of the library's documents, seconds since
// 1970-01-01T00:00:00Z and nanoseconds, always within the years 0000..9999 so
// that its RFC 3339 text has exactly four year digits. Only the checked makers
// build one, so an instant in hand is always valid.
#pragma once

#include <compare>
#include <cstdint>

#include "mivo/core/checked.h"

namespace mivo {

class UtcInstant {
 public:
  // 0000-01-01T00:00:00Z and 10000-01-01T00:00:00Z (excluded).
  static constexpr std::int64_t kMinSeconds = -62'167'219'200;
  static constexpr std::int64_t kEndSeconds = 253'402'300'800;

  // "nanoseconds must be below one second" or "timestamp year must have four digits".
  static Checked<UtcInstant> make(std::int64_t seconds, std::uint32_t nanoseconds);
  // From wall-clock milliseconds since 1970, floored to whole seconds so that an
  // instant before 1970 keeps its nanoseconds within 0..999,999,999; milliseconds
  // outside 0000-01-01T00:00:00.000Z..9999-12-31T23:59:59.999Z fail with
  // "timestamp year must have four digits".
  static Checked<UtcInstant> from_unix_millis(std::int64_t milliseconds);

  std::int64_t seconds() const { return seconds_; }
  std::uint32_t nanoseconds() const { return nanoseconds_; }

  friend auto operator<=>(const UtcInstant&, const UtcInstant&) = default;

 private:
  UtcInstant(std::int64_t s, std::uint32_t ns) : seconds_(s), nanoseconds_(ns) {}
  std::int64_t seconds_;
  std::uint32_t nanoseconds_;
};

}  // namespace mivo
