/*
 * Decides from the saved state, connection status and power source whether to keep the machine
 * awake. The configuration is read through type-checked lookups, so a missing or mistyped value
 * counts as off. The decision carries the configured mode even when nothing is held. Nothing is
 * stored here, so equal inputs give equal decisions.
 */
#include "internal/service/controller/keep_awake.h"

#include "base/json_value.h"
#include "internal/service/controller/snapshot.h"

namespace norvale::controller {
namespace {

bool IsTrue(const store::RemoteConfig& config, const char* key) {
  auto it = config.find(key);
  // The type test comes first, so a number 1 or a string "true" counts as false.
  return it != config.end() && it->second.is_boolean() && it->second.get<bool>();
}

// The member `key` of the object at "wi", or null.
const json::Value* WindowsMember(const store::RemoteConfig& config, const char* key) {
  auto wi = config.find("wi");
  if (wi == config.end() || !wi->second.is_object()) return nullptr;
  auto it = wi->second.find(key);
  return it == wi->second.end() ? nullptr : &*it;
}

}  // namespace

std::string KeepAwakeMode(const store::RemoteConfig& config) {
  const json::Value* ka = WindowsMember(config, "ka");
  if (ka && ka->is_string()) {
    const auto& text = ka->get_ref<const std::string&>();
    if (text == kKeepAwakeAlways || text == kKeepAwakeWanted || text == kKeepAwakeConnected) return text;
  }
  return std::string(kKeepAwakeOff);
}

bool ConnectionWanted(const store::Persistent& state) {
  return state.setup_complete && state.desired_connected && IsTrue(state.config, "a");
}

KeepAwakeDecision DecideKeepAwake(const store::Persistent& saved, std::string_view status_state, bool on_battery) {
  KeepAwakeDecision d{.mode = KeepAwakeMode(saved.config)};
  if (!saved.setup_complete || !IsTrue(saved.config, "a")) return d;
  if (on_battery) {
    const json::Value* kab = WindowsMember(saved.config, "kab");
    // On battery, anything but a boolean true in "kab" leaves the decision unheld.
    if (!(kab && kab->is_boolean() && kab->get<bool>())) return d;
  }
  if (d.mode == kKeepAwakeAlways) {
    d.held = true;
  } else if (d.mode == kKeepAwakeWanted) {
    d.held = ConnectionWanted(saved);
  } else if (d.mode == kKeepAwakeConnected) {
    // With a connection wanted, kReconnecting gives false here and kConnected gives true.
    d.held = ConnectionWanted(saved) && status_state == kConnected;
  }
  return d;
}

}  // namespace norvale::controller
