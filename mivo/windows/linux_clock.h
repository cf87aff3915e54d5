// The host clock on this machine: wall time from CLOCK_REALTIME, a monotonic
// count from CLOCK_BOOTTIME (which, like the Windows tick count, keeps running
// through suspend; CLOCK_MONOTONIC does not) and the boot identity, read once
// when the host is built: the machine's boot counter in decimal, which stands in
// for the BootId that Windows advances at every start.
#pragma once

#include <ctime>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "mivo/core/host/host_clock.h"

namespace mivo::windows {

class LinuxHostClock final : public HostClock {
 public:
  explicit LinuxHostClock(std::optional<std::string> boot_id) : boot_id_(std::move(boot_id)) {}
  ClockReading now() const override;

 private:
  std::optional<std::string> boot_id_;
};

// Milliseconds of a clock reading, truncated: 0 before the epoch, the largest
// value when they do not fit in 64 bits.
std::uint64_t clock_milliseconds(const timespec& ts);

// The boot counter of the current boot; a failure when it cannot be read or
// advanced to the kernel's current boot identifier.
using BootCounterSource = std::function<norvale::Result<std::uint64_t>()>;

// The machine's counter under the platform root.
BootCounterSource machine_boot_counter();

// The boot identity: the counter in decimal, absent when it cannot be read.
std::optional<std::string> host_read_boot_id(const BootCounterSource& source = machine_boot_counter());

}  // namespace mivo::windows
