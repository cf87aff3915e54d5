// Days and civil dates of the proleptic Gregorian calendar in UTC, by the
// era-based conversions (eras of 400 years, years counted from March), valid far
// beyond the years 0000..9999 that timestamps use.
#pragma once

#include <cstdint>

namespace mivo {

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// Days since 1970-01-01 of a valid date.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
// The date of a day count since 1970-01-01.
CivilDate civil_from_days(std::int64_t days);

bool is_leap_year(std::int64_t year);
unsigned days_in_month(std::int64_t year, unsigned month);

}  // namespace mivo
