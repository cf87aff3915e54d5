/*
 * Works out how traffic to a back end leaves the machine. An origin is first reduced to a host and
 * port, the platform is then asked which adapter carries traffic there, and that adapter's types
 * and description become the gate. A step that finds nothing passes on an empty optional, which
 * ends as unavailable and not as direct.
 */
#include "mivo/core/paid/route_gate/route_gate.h"

#include <string>

namespace mivo {

std::string_view route_gate_text(RouteGate gate) {
  switch (gate) {
    case RouteGate::direct: return "direct";
    case RouteGate::vpn: return "vpn";
    case RouteGate::unavailable: return "unavailable";
  }
  return "unavailable";
}

RouteGate adapter_is_vpn(const std::optional<RouteInterface>& adapter) {
  if (!adapter) return RouteGate::unavailable;
  if (adapter->if_type == 23 || adapter->if_type == 53 || adapter->if_type == 131) return RouteGate::vpn;
  if (adapter->tunnel_type != 0) return RouteGate::vpn;
  // Only ASCII capitals are folded; a locale-dependent fold could change other bytes.
  std::string folded = adapter->description;
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // These words must stay in lower case, because they are searched for in the folded copy.
  for (std::string_view word : {"tap-windows", "wintun", "wireguard", "openvpn"}) {
    if (folded.find(word) != std::string::npos) return RouteGate::vpn;
  }
  return RouteGate::direct;
}

std::optional<HostAndPort> evidence_route_target(std::string_view origin) {
  Checked<HostAndPort> target = url_host_and_port(origin);
  if (!target) return std::nullopt;
  return std::move(target).value();
}

RouteGate evidence_route_gate(std::optional<RouteGate> override_gate, const std::optional<HostAndPort>& target,
                              const HostPlatform& platform) {
  // Tested before the target, so an override holds even when the origin gave no target.
  if (override_gate) return *override_gate;
  if (!target) return RouteGate::unavailable;
  return adapter_is_vpn(platform.route_interface(target->host, target->port));
}

}  // namespace mivo
