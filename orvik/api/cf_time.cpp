// See cf_time.h. Built on the calendar types alone: the time-zone database of
// this standard library is not available to every compiler here, and the
// offset comes from the clock, which tests can set.
#include "orvik/api/cf_time.h"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

namespace norvale::orvik::api {

std::string TimeAsCfString(WallTime t, const Clock& clock) {
  using namespace std::chrono;
  const seconds offset = clock.LocalOffset(t);
  const auto local = floor<milliseconds>(t) + offset;
  const auto day = floor<days>(local);
  const year_month_day date(day);
  const hh_mm_ss time_of_day(local - day);

  const long long off_minutes = duration_cast<minutes>(offset).count();
  const char sign = off_minutes < 0 ? '-' : '+';
  const long long abs_minutes = std::llabs(off_minutes);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time_of_day.hours().count(), time_of_day.minutes().count(), time_of_day.seconds().count(),
                     time_of_day.subseconds().count(), sign, abs_minutes / 60, abs_minutes % 60);
}

}  // namespace norvale::orvik::api
