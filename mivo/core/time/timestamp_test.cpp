/*
 * Checks the instant type, the calendar conversions and the timestamp texts, mainly at their
 * edges: negative instants, leap days, and the first and last second of the years 0000..9999.
 * Beyond fixed cases it walks through all dates of those years and sends 20,000 generated instants
 * through formatting and back. The generator has a fixed seed, so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <random>

#include "mivo/core/time/civil.h"
#include "mivo/core/time/timestamp.h"
#include "mivo/core/time/utc_instant.h"

namespace mivo {
namespace {

// Dereferences the result unchecked, so pass only seconds and nanoseconds that `UtcInstant::make`
// accepts.
UtcInstant instant(std::int64_t s, std::uint32_t ns) { return *UtcInstant::make(s, ns); }

// The range is half open: kMinSeconds is accepted and kEndSeconds is the first second refused.
TEST(UtcInstant, Invariants) {
  EXPECT_EQ(UtcInstant::make(0, 1'000'000'000).failure().text(), "nanoseconds must be below one second");
  EXPECT_EQ(UtcInstant::make(UtcInstant::kEndSeconds, 0).failure().text(), "timestamp year must have four digits");
  EXPECT_EQ(UtcInstant::make(UtcInstant::kMinSeconds - 1, 0).failure().text(),
            "timestamp year must have four digits");
  EXPECT_TRUE(UtcInstant::make(UtcInstant::kMinSeconds, 0).ok());
  EXPECT_TRUE(UtcInstant::make(UtcInstant::kEndSeconds - 1, 999'999'999).ok());
}

TEST(UtcInstant, FromMillisFloorsNegativeInstants) {
  struct Case {
    std::string_view name;
    std::int64_t millis;
    std::int64_t seconds;
    std::uint32_t nanos;
  };
  // Seconds round down so that the nanoseconds stay non-negative: -1,500 ms is -2 s plus
  // 500,000,000 ns, not -1 s less a half.
  const Case cases[] = {
      {.name = "epoch", .millis = 0, .seconds = 0, .nanos = 0},
      {.name = "positive", .millis = 1'500, .seconds = 1, .nanos = 500'000'000},
      {.name = "minus one", .millis = -1, .seconds = -1, .nanos = 999'000'000},
      {.name = "minus 1.5 s", .millis = -1'500, .seconds = -2, .nanos = 500'000'000},
      {.name = "whole negative", .millis = -2'000, .seconds = -2, .nanos = 0},
      {.name = "last", .millis = 253'402'300'799'999, .seconds = 253'402'300'799, .nanos = 999'000'000},
      {.name = "first", .millis = -62'167'219'200'000, .seconds = -62'167'219'200, .nanos = 0},
  };
  for (const Case& c : cases) {
    const Checked<UtcInstant> got = UtcInstant::from_unix_millis(c.millis);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got->seconds(), c.seconds) << c.name;
    EXPECT_EQ(got->nanoseconds(), c.nanos) << c.name;
  }
  EXPECT_EQ(format_utc_timestamp(*UtcInstant::from_unix_millis(-1)), "1969-12-31T23:59:59.999Z");
  // These lie one millisecond after the "last" case and one before the "first" case above.
  for (const std::int64_t bad : {std::int64_t{253'402'300'800'000}, std::int64_t{-62'167'219'200'001}}) {
    EXPECT_EQ(UtcInstant::from_unix_millis(bad).failure().text(), "timestamp year must have four digits");
  }
}

TEST(Civil, DaysFromCivilMatchesADayCount) {
  // Count days from 0000-01-01 forward through 9999 and compare every date.
  std::int64_t day = days_from_civil(0, 1, 1);
  // Ties the calendar to the instant's limits: year 0 starts at kMinSeconds, and the count after
  // the loops must land on kEndSeconds.
  EXPECT_EQ(day * 86'400, UtcInstant::kMinSeconds);
  for (std::int64_t year = 0; year <= 9999; ++year) {
    for (unsigned month = 1; month <= 12; ++month) {
      // The loop takes its bound from `days_in_month`, so a wrong month length would put the
      // running count out of step with the conversions.
      for (unsigned d = 1; d <= days_in_month(year, month); ++d) {
        // An ASSERT ends the test at the first mismatch instead of reporting millions of dates.
        ASSERT_EQ(days_from_civil(year, month, d), day) << year << "-" << month << "-" << d;
        ASSERT_EQ(civil_from_days(day), (CivilDate{year, month, d}));
        ++day;
      }
    }
  }
  EXPECT_EQ(day * 86'400, UtcInstant::kEndSeconds);
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
}

TEST(Timestamp, LenientParse) {
  // Combines a leap day, the full nine fraction digits and a lower-case z.
  const Checked<UtcInstant> got = parse_utc_timestamp("2024-02-29T23:59:59.123456789z");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->nanoseconds(), 123'456'789u);
  // A single fraction digit counts tenths, so ".5" is 500,000,000 ns and not 5.
  EXPECT_EQ(parse_utc_timestamp("2024-05-01t12:00:00.5Z")->nanoseconds(), 500'000'000u);
  EXPECT_EQ(parse_utc_timestamp("0000-01-01T00:00:00Z")->seconds(), UtcInstant::kMinSeconds);
  // The fraction is cut, not rounded: 1.999 s gives 1.
  EXPECT_EQ(*parse_utc_timestamp_seconds("1970-01-01T00:00:01.999Z"), 1);
  EXPECT_EQ(*parse_utc_timestamp_seconds("1969-12-31T23:59:59Z"), -1);
  // Covers fields out of range, an empty and a ten-digit fraction, and wrong separators. "+00:00"
  // is refused although it names the same offset as Z, and "+024" shows that a sign does not pass
  // for a digit.
  for (const std::string_view bad :
       {"2023-02-29T00:00:00Z", "2024-01-01T24:00:00Z", "2024-01-01T00:00:60Z", "2024-01-01T00:60:00Z",
        "2024-00-01T00:00:00Z", "2024-13-01T00:00:00Z", "2024-04-31T00:00:00Z", "2024-01-01T00:00:00.Z",
        "2024-01-01T00:00:00.1234567890Z", "2024-01-01T00:00:00+00:00", "2024-01-01 00:00:00Z",
        "2024-01-01T00:00:00", "2024-1-01T00:00:00Z", "2024-01-01T00:00:00,5Z", "+024-01-01T00:00:00Z"}) {
    const Checked<UtcInstant> r = parse_utc_timestamp(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.failure().text(), "timestamp is not an RFC 3339 UTC instant") << bad;
    // Both lenient readers must refuse the same texts.
    EXPECT_FALSE(parse_utc_timestamp_seconds(bad).has_value()) << bad;
  }
}

TEST(Timestamp, CanonicalForm) {
  // The three fractions need 3, 6 and 9 digits in turn, with leading zeros kept.
  EXPECT_EQ(format_utc_timestamp(instant(0, 1'000'000)), "1970-01-01T00:00:00.001Z");
  EXPECT_EQ(format_utc_timestamp(instant(0, 1'000)), "1970-01-01T00:00:00.000001Z");
  EXPECT_EQ(format_utc_timestamp(instant(0, 1)), "1970-01-01T00:00:00.000000001Z");
  EXPECT_EQ(format_utc_timestamp(instant(-1, 0)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(format_utc_timestamp(instant(UtcInstant::kMinSeconds, 0)), "0000-01-01T00:00:00Z");
  for (const std::string_view good : {"2024-05-01T12:00:00Z", "2024-05-01T12:00:00.250Z", "9999-12-31T23:59:59.999999999Z"}) {
    const Checked<UtcInstant> r = check_canonical_timestamp(good);
    ASSERT_TRUE(r.ok()) << good;
    EXPECT_EQ(format_utc_timestamp(*r), good);
  }
  // All but the last name real instants in a spelling the formatter would not produce: a zero
  // fraction, two digits, six where three suffice, or lower-case letters. The last is no date at
  // all.
  for (const std::string_view bad : {"2024-05-01T12:00:00.000Z", "2024-05-01T12:00:00.25Z", "2024-05-01t12:00:00Z",
                                     "2024-05-01T12:00:00.250000Z", "2024-05-01T12:00:00z", "2024-02-30T00:00:00Z"}) {
    const Checked<UtcInstant> r = check_canonical_timestamp(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.failure().text(), "timestamp is not canonical UTC") << bad;
  }
}

TEST(Timestamp, RandomInstantsRoundTrip) {
  std::mt19937_64 rng(42);
  // The distribution includes both bounds, hence the -1 on the exclusive end.
  std::uniform_int_distribution<std::int64_t> seconds(UtcInstant::kMinSeconds, UtcInstant::kEndSeconds - 1);
  // The unit steers the fraction width: none, 3, 6 or 9 digits. A multiple of a finer unit can
  // still come out shorter.
  const std::uint32_t nano_forms[] = {0, 1'000'000, 1'000, 1};
  for (int i = 0; i < 20'000; ++i) {
    const std::uint32_t unit = nano_forms[rng() % 4];
    // Unit 0 is handled apart to avoid dividing by zero. For 1,000,000 the factor is at most 999,
    // so the result stays below one second.
    const std::uint32_t ns = unit == 0 ? 0 : static_cast<std::uint32_t>(rng() % (1'000'000'000 / unit)) * unit;
    // Every third instant falls within the 1,000,000,000 seconds up to 1970, a stretch of about 31
    // years that an even spread over 10,000 years would seldom hit.
    const UtcInstant t = instant(i % 3 == 0 ? -static_cast<std::int64_t>(rng() % 1'000'000'000) : seconds(rng), ns);
    const std::string text = format_utc_timestamp(t);
    const Checked<UtcInstant> back = check_canonical_timestamp(text);
    ASSERT_TRUE(back.ok()) << text;
    ASSERT_EQ(*back, t) << text;
    // Holds before 1970 too, because the seconds are already rounded down and dropping the
    // fraction leaves them unchanged.
    ASSERT_EQ(*parse_utc_timestamp_seconds(text), t.seconds()) << text;
  }
}

}  // namespace
}  // namespace mivo
