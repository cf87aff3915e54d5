// The service run's two power requests and the steps that apply the power
// source and the controller's keep-awake decision to them. Only the service
// run's own thread calls these: the controller decides under its lock and only
// signals; this side reads the latest decision and holds or releases.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "internal/service/controller/controller.h"
#include "platform/power/power_request.h"

namespace norvale::controller {

inline constexpr const char* kSystemKeepAwakeName = "system keep-awake";
inline constexpr const char* kAwayModeName = "away-mode";

struct NamedPowerRequest {
  std::string name;
  power::PowerRequest request;
};

class ServicePower {
 public:
  using PowerSource = std::function<Result<bool>()>;

  // The requests in the order they are applied, and the power-source reader.
  ServicePower(std::vector<NamedPowerRequest> requests, PowerSource on_battery);
  // The machine's own: "system keep-awake" and "away-mode", and sysfs.
  static ServicePower ForMachine();

  // Reads the power source and hands it to the controller (every time); logs a change.
  void ApplyPowerSource(Controller& controller);
  // Holds or releases every request after the controller's current decision.
  void ApplyKeepAwake(const Context& ctx, Controller& controller);
  // After the machine resumed: re-creates every held request.
  void ResumeRequests(const Context& ctx);
  // At stop: closes every request.
  void CloseRequests();

  const std::vector<NamedPowerRequest>& requests() const { return requests_; }

 private:
  std::vector<NamedPowerRequest> requests_;
  PowerSource on_battery_;
  bool last_on_battery_ = false;
  KeepAwakeDecision logged_;
};

}  // namespace norvale::controller
