// The four operations behind one power request, as the system offers them:
// create a request object, set its request type, clear it, close the object.
// The request logic (power_request.h) runs over this record, so tests drive it
// with a fake and the service with the machine's own calls.
#pragma once

#include <cstdint>
#include <functional>

#include "base/error.h"
#include "base/result.h"

namespace norvale::power {

// A request object; 0 means none.
using PowerHandle = std::uintptr_t;

struct PowerCalls {
  std::function<Result<PowerHandle>()> create;
  std::function<Error(PowerHandle)> set;
  std::function<Error(PowerHandle)> clear;
  std::function<Error(PowerHandle)> close;
};

// System keep-awake: the machine does not sleep by idle timeout while set. On
// this platform a logind "idle" inhibitor, taken over the system bus.
PowerCalls SystemRequiredCalls();
// Away mode: a sleep request turns into away mode. No equivalent here: the
// request is kept and answered, and changes nothing on the machine.
PowerCalls AwayModeCalls();

// The reason shown to the user for a held request.
inline constexpr const char* kPowerReason = "Norvale background service";

}  // namespace norvale::power
