/*
 * Passes power readings to the controller and carries its keep-awake decisions back to the power
 * requests. A reading goes in through SetOnBattery, and the decision read from KeepAwake is
 * applied to each request in list order. A failing request is logged and the rest still get their
 * turn.
 */
#include "internal/service/controller/service_power.h"

#include "base/format.h"
#include "base/log.h"
#include "platform/power/power_source.h"

namespace norvale::controller {

ServicePower::ServicePower(std::vector<NamedPowerRequest> requests, PowerSource on_battery)
    : requests_(std::move(requests)), on_battery_(std::move(on_battery)) {}

ServicePower ServicePower::ForMachine() {
  std::vector<NamedPowerRequest> requests;
  requests.push_back({kSystemKeepAwakeName, power::NewSystemPowerRequest()});
  requests.push_back({kAwayModeName, power::NewAwayModePowerRequest()});
  return ServicePower(std::move(requests), [] { return power::OnBattery(); });
}

void ServicePower::ApplyPowerSource(Controller& controller) {
  auto on_battery = on_battery_();
  if (!on_battery.ok()) {
    // The controller keeps its previous value when the reading fails.
    Logf("read power source: {}", on_battery.error());
    return;
  }
  // The remembered value starts as false, so a first reading of mains power is not logged.
  if (*on_battery != last_on_battery_) Logf("power source: battery={}", BoolText(*on_battery));
  last_on_battery_ = *on_battery;
  controller.SetOnBattery(*on_battery);
}

void ServicePower::ApplyKeepAwake(const Context& ctx, Controller& controller) {
  const KeepAwakeDecision decision = controller.KeepAwake();
  for (auto& [name, request] : requests_) {
    // Called even when the decision has not changed, so a request that failed earlier is tried
    // again on the next call.
    Error err = decision.held ? request.Acquire(ctx) : request.Release();
    if (err) Logf("keep-awake: {} request: {}", name, err);
  }
  if (decision != logged_) {
    Logf("keep-awake: mode={} held={}", decision.mode, BoolText(decision.held));
    logged_ = decision;
  }
}

void ServicePower::ResumeRequests(const Context& ctx) {
  for (auto& [name, request] : requests_) {
    if (Error err = request.Resume(ctx)) Logf("restore {} request after resume: {}", name, err);
  }
}

void ServicePower::CloseRequests() {
  for (auto& [name, request] : requests_) {
    if (Error err = request.Close()) Logf("release {} request: {}", name, err);
  }
}

}  // namespace norvale::controller
