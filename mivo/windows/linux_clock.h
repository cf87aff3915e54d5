// The host clock on this machine: wall time, a monotonic count that includes
// suspend (CLOCK_BOOTTIME, as the Windows tick count does) and the boot identity,
// read once when the host is built.
#pragma once

#include <optional>
#include <string>

#include "mivo/core/host/host_clock.h"

namespace mivo::windows {

class LinuxHostClock final : public HostClock {
 public:
  explicit LinuxHostClock(std::optional<std::string> boot_id) : boot_id_(std::move(boot_id)) {}
  ClockReading now() const override;

 private:
  std::optional<std::string> boot_id_;
};

// The kernel's boot identity (/proc/sys/kernel/random/boot_id) when it reads as
// clean text of 1..128 bytes; absent otherwise.
std::optional<std::string> host_read_boot_id();

}  // namespace mivo::windows
