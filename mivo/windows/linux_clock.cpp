/*
 * Reads the kernel clocks into a ClockReading and turns a boot counter into an optional decimal
 * string. A reading asks both clocks afresh, while its boot identity is a copy of what the
 * constructor received.
 */
#include "mivo/windows/linux_clock.h"

#include <limits>

#include "platform/boot/boot_counter.h"

namespace mivo::windows {
namespace {

// A clock that cannot be read gives 0, the same result as the epoch itself.
std::uint64_t read_clock(clockid_t clock) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return 0;
  return clock_milliseconds(ts);
}

}  // namespace

std::uint64_t clock_milliseconds(const timespec& ts) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (ts.tv_sec < 0) return 0;
  const auto seconds = static_cast<std::uint64_t>(ts.tv_sec);
  const auto extra = static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
  // Dividing the limit keeps the test itself from overflowing, which multiplying seconds first
  // would not.
  if (seconds > (kMax - extra) / 1000) return kMax;
  return seconds * 1000 + extra;
}

ClockReading LinuxHostClock::now() const {
  ClockReading r;
  r.wall_ms = read_clock(CLOCK_REALTIME);
  r.monotonic_ms = read_clock(CLOCK_BOOTTIME);
  r.boot_id = boot_id_;
  return r;
}

BootCounterSource machine_boot_counter() {
  return []() -> norvale::Result<std::uint64_t> {
    auto counter = norvale::platform::BootCounter::OpenMachine();
    if (!counter) return counter.error();
    return counter->Value();
  };
}

std::optional<std::string> host_read_boot_id(const BootCounterSource& source) {
  // Calling an empty std::function would throw.
  if (!source) return std::nullopt;
  norvale::Result<std::uint64_t> value = source();
  if (!value) return std::nullopt;
  return std::to_string(*value);
}

}  // namespace mivo::windows
