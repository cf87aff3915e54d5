// The host's clock: wall time, a monotonic count that keeps running through
// suspend, and the boot identity that tells one boot's monotonic count from the
// next. One object serves a whole runtime and may be read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mivo {

struct ClockReading {
  std::optional<std::string> boot_id;
  std::uint64_t wall_ms = 0;       // since 1970-01-01T00:00:00Z; 0 before it
  std::uint64_t monotonic_ms = 0;  // since boot, suspend included
};

class HostClock {
 public:
  virtual ~HostClock() = default;
  virtual ClockReading now() const = 0;
};

}  // namespace mivo
