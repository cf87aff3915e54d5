// The terms-of-service time form in several zones: through the clock's offset,
// and once through the real local zone in a child process (TZ is process-wide).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "orvik/api/cf_time.h"

namespace norvale::orvik::api {
namespace {

// 2026-03-05T13:03:07.2509Z
const WallTime kInstant = WallTime(std::chrono::seconds(1772715787)) + std::chrono::microseconds(250900);

TEST(TimeAsCfString, LocalTimeWithMillisecondsAndNumericOffset) {
  struct Case {
    const char* name;
    WallTime at = kInstant;
    std::chrono::seconds offset;
    std::string want;
  } cases[] = {
      {.name = "+01:00", .offset = std::chrono::hours(1), .want = "2026-03-05T14:03:07.250+01:00"},
      {.name = "-03:30", .offset = -std::chrono::minutes(210), .want = "2026-03-05T09:33:07.250-03:30"},
      {.name = "+05:45", .offset = std::chrono::minutes(345), .want = "2026-03-05T18:48:07.250+05:45"},
      {.name = "UTC is +00:00, never Z", .offset = std::chrono::seconds(0), .want = "2026-03-05T13:03:07.250+00:00"},
      {.name = "into the next day and month",
       .at = WallTime(std::chrono::seconds(1772319600)),  // 2026-02-28T23:00:00Z
       .offset = std::chrono::minutes(345),
       .want = "2026-03-01T04:45:00.000+05:45"},
      {.name = "back into the previous year",
       .at = WallTime(std::chrono::seconds(1767225600)) + std::chrono::milliseconds(7),  // 2026-01-01T00:00:00.007Z
       .offset = -std::chrono::minutes(210),
       .want = "2025-12-31T20:30:00.007-03:30"},
      {.name = "seconds of an offset are dropped",
       .offset = std::chrono::seconds(-(3 * 3600 + 30 * 60 + 17)),
       .want = "2026-03-05T09:32:50.250-03:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    clock.SetLocalOffset(c.offset);
    EXPECT_EQ(TimeAsCfString(c.at, clock), c.want);
  }
}

// The system clock's offset comes from the process's zone. POSIX zone strings
// need no zone database; their sign is the reverse of the offset's.
TEST(TimeAsCfString, SystemClockFollowsTheLocalZone) {
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"NPT-5:45", "2026-03-05T18:48:07.250+05:45"},
      {"NST+3:30", "2026-03-05T09:33:07.250-03:30"},
      {"UTC0", "2026-03-05T13:03:07.250+00:00"},
  };
  // One child for all zones: it exits with the number of the first zone that
  // printed wrongly, 0 when all were right.
  EXPECT_EXIT(
      {
        int failed = 0;
        for (int i = 0; i < 3 && failed == 0; ++i) {
          setenv("TZ", cases[i].tz, 1);
          tzset();
          if (TimeAsCfString(kInstant) != cases[i].want) failed = i + 1;
        }
        std::exit(failed);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norvale::orvik::api
