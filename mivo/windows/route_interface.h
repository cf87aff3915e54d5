// The network interface that carries traffic to a host and port: the one the
// host's transport last reported for it (the interface list), or, with the
// library's own transport, the kernel's route to the first resolved address
// (RTM_GETROUTE). The row comes from rtnetlink and sysfs: the description is
// the interface alias, else its name; the IANA type follows the link type
// (ARPHRD_*, as /sys/class/net/<if>/type shows it) and a "wireless" folder in
// sysfs; the tunnel type is 0.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/core/host/host_values.h"
#include "mivo/core/platform/host/route_observations.h"

namespace mivo::windows {

// The IANA interface type of a Linux link type (ARPHRD_*): Ethernet 6 (71 when
// the link is wireless), loopback 24, PPP 23, 131 for links without a hardware
// header (TUN, WireGuard) and the kernel's IP tunnels, else 1 (other).
std::uint32_t iana_interface_type(unsigned link_type, bool wireless);

// The row of interface `index`, none when there is no such interface.
// `sys_class_net` is where the links' sysfs folders are.
std::optional<RouteInterface> interface_row(std::uint32_t index,
                                            const std::string& sys_class_net = "/sys/class/net");

// The kernel's outgoing interface for a printed IPv4 or IPv6 address.
std::optional<std::uint32_t> route_interface_index(const std::string& address);

// Resolves a host name to printed addresses through the platform's resolver
// (an address literal needs none); empty when it cannot.
using AddressResolver = std::function<std::vector<std::string>(std::string_view host)>;

// An address literal as itself; names resolve to nothing.
std::vector<std::string> literal_addresses_only(std::string_view host);

// With an interface list: its entry for (host, port) exactly, else none.
// Without one: the route to the first address `resolve` gives.
std::optional<RouteInterface> host_route_interface(std::string_view host, std::uint16_t port,
                                                   const RouteObservations* observed,
                                                   const AddressResolver& resolve);

}  // namespace mivo::windows
