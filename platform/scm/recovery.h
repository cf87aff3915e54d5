// The recovery rule of the service manager: which failure action answers the
// n-th failure of a service. The first failure takes the first action, the
// second the second, and every later one repeats the last; a failure that comes
// more than the reset period after the one before starts the count again.
#pragma once

#include <optional>

#include "base/clock.h"
#include "platform/scm/records.h"

namespace norvale::platform::scm {

class FailureCounter {
 public:
  // Counts a failure at `now` and returns the action that answers it, or
  // nothing when the service has no actions.
  std::optional<FailureAction> Next(const FailureActions& actions, SteadyTime now);
  int count() const { return count_; }

 private:
  int count_ = 0;
  std::optional<SteadyTime> last_;
};

}  // namespace norvale::platform::scm
