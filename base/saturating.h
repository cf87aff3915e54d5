// Sums of stored counts, times and durations that stop at the bounds of their
// type instead of overflowing: a damaged or hand-edited file may hold any
// value, and a far-future time must wait long, not wrap round into the past.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace norvale {

constexpr std::int64_t SatAdd(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

constexpr std::int64_t SatSub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

constexpr std::int64_t SatMul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

// `d` in a finer unit (milliseconds as nanoseconds, say), held at the bounds.
template <typename To, typename Rep, typename Period>
constexpr To SatDuration(std::chrono::duration<Rep, Period> d) {
  using Ratio = std::ratio_divide<Period, typename To::period>;
  static_assert(Ratio::den == 1, "only to a finer unit");
  return To(SatMul(d.count(), Ratio::num));
}

// `t` moved by `d`, held at the bounds of the time point.
template <typename Clock, typename Dur>
constexpr std::chrono::time_point<Clock, Dur> SatAdd(std::chrono::time_point<Clock, Dur> t, Dur d) {
  return std::chrono::time_point<Clock, Dur>(Dur(SatAdd(t.time_since_epoch().count(), d.count())));
}

// The time from `from` to `to`, held at the bounds of the duration.
template <typename Clock, typename Dur>
constexpr Dur SatSub(std::chrono::time_point<Clock, Dur> to, std::chrono::time_point<Clock, Dur> from) {
  return Dur(SatSub(to.time_since_epoch().count(), from.time_since_epoch().count()));
}

}  // namespace norvale
