/*
 * Pins the exact output of the formatting functions, mostly through tables of input and expected
 * text, so a change to any listed form fails a test.
 */
#include "base/format.h"

#include <gtest/gtest.h>

namespace norvale {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(FormatDuration, EveryForm) {
  struct Case {
    Duration d;
    const char* want;
  };
  Case cases[] = {
      {Duration::zero(), "0s"},
      {nanoseconds(7), "7ns"},
      {microseconds(1500), "1.5ms"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {milliseconds(850), "850ms"},
      {milliseconds(1204), "1.204s"},
      {seconds(1), "1s"},
      {minutes(2) + milliseconds(3500), "2m3.5s"},
      {minutes(1), "1m0s"},
      {hours(6), "6h0m0s"},
      {hours(1) + seconds(1), "1h0m1s"},
      {-milliseconds(1500), "-1.5s"},
      {nanoseconds(1'000'000'001), "1.000000001s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    // The raw tick count is added to a failure so that the failing row can be found.
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
  }
}

TEST(Quote, EscapeSet) {
  struct Case {
    // A std::string, not a const char*, so that the row with an embedded NUL can give its length
    // of 5; a C string would end after "nul".
    std::string in;
    const char* want;
  };
  Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xc2\x85", R"("\u0085")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(FormatLogTime, UtcAndOffset) {
  // 09:15 less ten hours falls on the previous day, so the offset check covers the date changing
  // along with the time.
  WallTime t = std::chrono::sys_days(std::chrono::year(2026) / 3 / 3) + hours(9) + minutes(15);
  EXPECT_EQ(FormatLogTime(t), "2026/03/03 09:15:00");
  EXPECT_EQ(FormatLogTime(t, hours(-10)), "2026/03/02 23:15:00");
  EXPECT_EQ(FormatClockTime(t + seconds(2)), "09:15:02");
  EXPECT_STREQ(BoolText(true), "true");
  EXPECT_STREQ(BoolText(false), "false");
}

}  // namespace
}  // namespace norvale
