/*
 * Turns each message into one time-stamped line and hands it to the configured sink, or to
 * standard error when there is none. The setters and LogLine share one mutex-guarded state, which
 * LogLine copies before it formats and writes.
 */
#include "base/log.h"

#include <cstdio>
#include <mutex>
#include <unistd.h>

#include "base/format.h"

namespace norvale {
namespace {

struct Logger {
  std::mutex mu;
  LogSink sink;
  LogZone zone = LogZone::kLocal;
  Clock* clock = nullptr;
};

Logger& Get() {
  // Never deleted, so code that logs during static destruction still finds a live mutex and sink.
  static Logger* l = new Logger();
  return *l;
}

void WriteStderr(std::string_view line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void SetLogOutput(LogSink sink, LogZone zone) {
  Logger& l = Get();
  std::lock_guard lock(l.mu);
  l.sink = std::move(sink);
  l.zone = l.sink ? zone : LogZone::kLocal;
}

void ResetLogOutput() { SetLogOutput(nullptr, LogZone::kLocal); }

void SetLogClock(Clock* clock) {
  Logger& l = Get();
  std::lock_guard lock(l.mu);
  l.clock = clock;
}

void LogLine(std::string_view message) {
  Logger& l = Get();
  LogSink sink;
  LogZone zone;
  Clock* clock;
  {
    // The lock covers only the copy, so a sink may itself log or change the output without
    // deadlocking.
    std::lock_guard lock(l.mu);
    sink = l.sink;
    zone = l.zone;
    clock = l.clock ? l.clock : &SystemClock();
  }
  WallTime now = clock->Now();
  auto offset = zone == LogZone::kUtc ? std::chrono::seconds(0) : clock->LocalOffset(now);
  std::string line = FormatLogTime(now, offset);
  line += ' ';
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  if (sink) {
    sink(line);
  } else {
    WriteStderr(line);
  }
}

}  // namespace norvale
