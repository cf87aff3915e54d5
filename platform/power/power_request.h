// One power request of the service run: held while the keep-awake decision asks
// for it, released otherwise, made anew after the machine resumed, and closed
// at stop. A handle whose close failed stays recorded, so a second one is never
// created beside a leaked one. Not safe for concurrent use: only the service
// run's own thread touches its requests.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "platform/power/power_calls.h"

namespace norvale::power {

class PowerRequest {
 public:
  explicit PowerRequest(PowerCalls calls) : calls_(std::move(calls)) {}
  PowerRequest(const PowerRequest&) = delete;
  PowerRequest& operator=(const PowerRequest&) = delete;
  PowerRequest(PowerRequest&&) = default;
  PowerRequest& operator=(PowerRequest&&) = default;

  // Holds the request.
  Error Acquire(const Context& ctx);
  // Stops wanting the request and releases it.
  Error Release();
  // Releases the request for good; it is never acquired again.
  Error Close();
  // Re-creates a wanted request after the machine resumed.
  Error Resume(const Context& ctx);

  bool active() const { return active_; }
  bool wanted() const { return wanted_; }
  PowerHandle handle() const { return handle_; }

 private:
  Error ReleaseHandle();

  PowerCalls calls_;
  PowerHandle handle_ = 0;
  bool active_ = false;
  bool wanted_ = false;
  bool closed_ = false;
};

// The service run's two requests.
PowerRequest NewSystemPowerRequest();
PowerRequest NewAwayModePowerRequest();

}  // namespace norvale::power
