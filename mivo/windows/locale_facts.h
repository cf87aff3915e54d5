// The region and time-zone facts on Linux: the territory of the locale the
// process runs under, and the IANA name of the local time zone. The sources are
// passed in so the rules can be tested apart from this machine's settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mivo::windows {

// The territory of `LC_ALL`, else of `LANG` ("en_US.UTF-8" gives "US"); none
// for "C", "POSIX", a locale without a territory, or none set.
std::optional<std::string> locale_region(std::optional<std::string_view> lc_all, std::optional<std::string_view> lang);

// The IANA name from `tz`, else the first line of `timezone_file`, else the
// part after "zoneinfo/" of the `localtime_link` target; at most 128 bytes.
std::optional<std::string> time_zone_name(std::optional<std::string_view> tz, const std::string& timezone_file,
                                          const std::string& localtime_link);

// Both from this process's environment and /etc.
std::optional<std::string> system_region();
std::optional<std::string> system_time_zone();

}  // namespace mivo::windows
