#include "mivo/windows/linux_clock.h"

#include <ctime>
#include <fstream>
#include <limits>

#include "mivo/core/text/text_rules.h"

namespace mivo::windows {
namespace {

std::uint64_t millis(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  if (ts.tv_sec < 0) return 0;
  const auto seconds = static_cast<std::uint64_t>(ts.tv_sec);
  if (seconds > std::numeric_limits<std::uint64_t>::max() / 1000) return std::numeric_limits<std::uint64_t>::max();
  return seconds * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

}  // namespace

ClockReading LinuxHostClock::now() const {
  ClockReading r;
  r.wall_ms = millis(CLOCK_REALTIME);
  r.monotonic_ms = millis(CLOCK_BOOTTIME);
  r.boot_id = boot_id_;
  return r;
}

std::optional<std::string> host_read_boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  if (!text_is_clean(line, 1, 128)) return std::nullopt;
  return line;
}

}  // namespace mivo::windows
