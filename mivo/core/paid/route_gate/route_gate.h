// The route gate of a paid-evidence round: whether traffic to the back end
// leaves through a VPN adapter, directly, or cannot be told.
#pragma once

#include <optional>
#include <string_view>

#include "mivo/core/checked.h"
#include "mivo/core/host/host_platform.h"
#include "mivo/core/host/host_values.h"
#include "mivo/core/platform/host/url_authority.h"
#include "mivo/core/wire/enumerations.h"

namespace mivo {

// "direct", "vpn" or "unavailable".
std::string_view route_gate_text(RouteGate gate);

// Interface type 23 (PPP), 53 (proprietary virtual) or 131 (tunnel), a tunnel
// type other than 0, or a description that, with only A-Z folded, holds
// "tap-windows", "wintun", "wireguard" or "openvpn": "vpn". No adapter:
// "unavailable". Otherwise "direct".
RouteGate adapter_is_vpn(const std::optional<RouteInterface>& adapter);

// The host (brackets removed) and port the back end is reached at, from its
// origin; nothing when the origin gives none.
std::optional<HostAndPort> evidence_route_target(std::string_view origin);

// The gate of one round: an override wins and nothing is asked; with no route
// target it is "unavailable"; otherwise the adapter that carries traffic to the
// target decides.
RouteGate evidence_route_gate(std::optional<RouteGate> override_gate, const std::optional<HostAndPort>& target,
                              const HostPlatform& platform);

}  // namespace mivo
