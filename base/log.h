// The process-wide logger. Every part of the service logs through it; each line
// gets the date-and-time prefix and a line feed and is handed whole to the sink.
// By default lines go to standard error with local time; the service run swaps
// in its log file with UTC.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"

namespace norvale {

// Receives one complete line (prefix, message, line feed).
using LogSink = std::function<void(std::string_view line)>;

enum class LogZone { kLocal, kUtc };

// Directs the logger; returns nothing, takes effect for the next line. An empty
// sink restores standard error with local time.
void SetLogOutput(LogSink sink, LogZone zone);
// Restores standard error with local time.
void ResetLogOutput();
// The clock used for prefixes (the system clock unless a test sets one).
void SetLogClock(Clock* clock);

// Logs one message.
void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace norvale
