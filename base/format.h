// The exact text forms the system prints: durations ("850ms", "1.204s",
// "2m3.5s", "1m0s", "6h0m0s", "0s"), quoted strings with one fixed escape set,
// "true"/"false", and the log's date-and-time form.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"

namespace norvale {

// Compact duration with unit letters: h, m, s, ms, µs, ns.
std::string FormatDuration(Duration d);

// The text in double quotes, with \a \b \f \n \r \t \v \\ \" escaped, other
// control bytes and invalid UTF-8 bytes as \xNN, non-printing characters as
// \uNNNN; printable UTF-8 passes unchanged.
std::string Quote(std::string_view s);

inline const char* BoolText(bool b) { return b ? "true" : "false"; }

// "2026/03/03 09:15:00": the log prefix form, of `t` shifted by `offset`.
std::string FormatLogTime(WallTime t, std::chrono::seconds offset = std::chrono::seconds(0));
// "09:14:02" of `t` in UTC.
std::string FormatClockTime(WallTime t);

}  // namespace norvale
