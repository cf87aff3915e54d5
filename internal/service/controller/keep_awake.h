// The keep-awake decision: whether the machine should be kept from sleeping,
// from the remote configuration's mode ("wi"."ka"), its battery switch
// ("wi"."kab"), the saved state, the status state and the power source. The
// controller computes it under its lock; the service run applies it to the
// power requests.
#pragma once

#include <string>
#include <string_view>

#include "internal/service/store/persistent.h"

namespace norvale::controller {

inline constexpr std::string_view kKeepAwakeOff = "off";
inline constexpr std::string_view kKeepAwakeAlways = "always";
inline constexpr std::string_view kKeepAwakeWanted = "wanted";
inline constexpr std::string_view kKeepAwakeConnected = "connected";

struct KeepAwakeDecision {
  std::string mode;
  bool held = false;
  bool operator==(const KeepAwakeDecision&) const = default;
};

// "always", "wanted" or "connected" exactly as written at "wi"."ka"; anything
// else, or no such member, is "off".
std::string KeepAwakeMode(const store::RemoteConfig& config);

// A connection is wanted: set-up complete, a connection desired and "a" the
// boolean true.
bool ConnectionWanted(const store::Persistent& state);

// The decision for a saved state, the status state and the power source.
KeepAwakeDecision DecideKeepAwake(const store::Persistent& saved, std::string_view status_state, bool on_battery);

}  // namespace norvale::controller
