// The transports of the service's HTTP clients: pinned to the physical adapter
// (looked up per connection or once), following the machine's routes, or
// pinned to one of the product's tunnel adapters.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "internal/network/transport.h"

namespace norvale::network {

// Per connection: the physical adapter (its error unchanged), then the
// transport of BoundDialer of it.
TransportSource PhysicalTransport();

// bound: the physical adapter now (its error returned), pinned to it with its
// DNS servers in rotation; unbound: not pinned, 15 s connect time-out, the
// platform's keep-alive, names through the public resolver.
Result<Transport> newTransport(const Context& ctx, bool bound);

// Pinned to the tunnel adapter of `protocol` ("masque": "Norvale MASQUE",
// "openvpn": "Norvale OpenVPN"), names through the public resolver over that
// adapter. The protocol is checked before the context.
Result<Transport> tunnelTransport(const Context& ctx, std::string_view protocol);

}  // namespace norvale::network
