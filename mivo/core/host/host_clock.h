// The host's clock: wall time, a monotonic count that keeps running through
// suspend, and the boot identity that tells one boot's monotonic count from the
// next. One object serves a whole runtime and may be read from any thread.
#pragma once

#include "mivo/core/host/host_values.h"

namespace mivo {

class HostClock {
 public:
  virtual ~HostClock() = default;
  virtual ClockReading now() const = 0;
};

}  // namespace mivo
