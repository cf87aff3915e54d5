/*
 * Checks the millisecond conversion on exact values, the boot identity with hand-made sources, and
 * real readings of this machine's clocks by order and lower bound.
 */
#include "mivo/windows/linux_clock.h"

#include <gtest/gtest.h>

#include <limits>

namespace mivo::windows {
namespace {

TEST(LinuxClock, MillisecondsTruncateAndSaturate) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // 18446744073709551 seconds, which leaves 615 ms below the 64-bit limit: 615 lands exactly on
  // kMax and 616 saturates.
  constexpr auto kMaxSeconds = static_cast<time_t>(kMax / 1000);
  struct Case {
    timespec ts;
    std::uint64_t want;
  };
  const Case cases[] = {
      {{0, 0}, 0},
      {{-1, 999'999'999}, 0},
      {{1, 999'999'999}, 1999},
      {{1'700'000'000, 123'456'789}, 1'700'000'000'123},
      // The last whole second that fits, with and without milliseconds that overflow.
      {{kMaxSeconds, 615'000'000}, kMax},
      {{kMaxSeconds, 616'000'000}, kMax},
      {{kMaxSeconds, 0}, kMax - 615},
      {{std::numeric_limits<time_t>::max(), 0}, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ts.tv_sec);
    EXPECT_EQ(clock_milliseconds(c.ts), c.want);
  }
}

TEST(LinuxClock, BootIdIsTheCounterInDecimalOrAbsent) {
  EXPECT_EQ(host_read_boot_id([]() -> norvale::Result<std::uint64_t> { return std::uint64_t{42}; }), "42");
  EXPECT_EQ(host_read_boot_id([]() -> norvale::Result<std::uint64_t> { return norvale::Error::New("unreadable"); }),
            std::nullopt);
  // nullptr builds an empty std::function, so there is no source to call.
  EXPECT_EQ(host_read_boot_id(nullptr), std::nullopt);
}

TEST(LinuxClock, ReadingsCarryTheBootIdAndNeverGoBack) {
  const LinuxHostClock clock(std::string("7"));
  const ClockReading first = clock.now();
  const ClockReading second = clock.now();
  EXPECT_EQ(first.boot_id, "7");
  // Equality is allowed because both calls can fall within the same millisecond.
  EXPECT_GE(second.monotonic_ms, first.monotonic_ms);
  // The bound lies in September 2020, so the test needs a wall clock set later than that.
  EXPECT_GT(first.wall_ms, 1'600'000'000'000u);
  EXPECT_EQ(LinuxHostClock(std::nullopt).now().boot_id, std::nullopt);
}

}  // namespace
}  // namespace mivo::windows
