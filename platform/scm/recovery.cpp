/*
 * Picks the action that answers a failure from a running count and the time of the failure before
 * it.
 */
#include "platform/scm/recovery.h"

#include <algorithm>

namespace norvale::platform::scm {

std::optional<FailureAction> FailureCounter::Next(const FailureActions& actions, SteadyTime now) {
  // With a period of 60, a gap of exactly 60 s keeps the count and 61 s clears it; 0 never clears
  // it.
  if (last_ && actions.reset_period_s != 0 && now - *last_ > std::chrono::seconds(actions.reset_period_s)) {
    count_ = 0;
  }
  last_ = now;
  ++count_;
  if (actions.actions.empty()) return std::nullopt;
  // With two actions, counts 1, 2 and 3 give indexes 0, 1 and 1.
  const std::size_t index = std::min<std::size_t>(static_cast<std::size_t>(count_), actions.actions.size()) - 1;
  return actions.actions[index];
}

}  // namespace norvale::platform::scm
