// The HTTP transports (see transports.h).
#include "internal/network/transports.h"

#include "internal/network/adapter_cache.h"
#include "internal/network/dialer.h"
#include "internal/network/errors.h"
#include "internal/network/find_adapter.h"
#include "internal/network/resolvers.h"

namespace norvale::network {

// Turns a choice of network path into a Transport by finding an adapter, wrapping it in a
// BoundDialer and converting that. The source returned here repeats the adapter lookup on each
// call, whereas newTransport does it once and its result stays with that adapter. Lookup errors
// are returned before any dialer is built.
TransportSource PhysicalTransport() {
  return [](const Context& ctx) -> Result<Transport> {
    auto adapter = PhysicalAdapter(ctx);
    if (!adapter.ok()) return adapter.error();
    return BoundDialer(*adapter).AsTransport();
  };
}

Result<Transport> newTransport(const Context& ctx, bool bound) {
  if (bound) {
    auto adapter = PhysicalAdapter(ctx);
    if (!adapter.ok()) return adapter.error();
    return BoundDialer(*adapter).AsTransport();
  }
  return Dialer{.timeout = std::chrono::seconds(15), .resolver = PublicResolverOnly()}.AsTransport();
}

Result<Transport> tunnelTransport(const Context& ctx, std::string_view protocol) {
  std::string_view name;
  if (protocol == "masque") {
    name = "Norvale MASQUE";
  } else if (protocol == "openvpn") {
    name = "Norvale OpenVPN";
  } else {
    return ErrUnknownTunnelProtocol;
  }
  if (Error e = ctx.Err()) return e;
  auto found = FindAdapter(name);
  if (!found.ok()) return Errorf("resolve tunnel interface: {}", found.error());
  // Index 0 means "not pinned" in a Transport, so going on with it would let tunnel traffic follow
  // the machine's routes.
  if (found->index == 0) return ErrTunnelInterfaceUnavailable;
  Adapter tunnel{.index = static_cast<int>(found->index), .dns = {PublicResolver()}};
  // A list holding one empty string would still count as having a server; clearing it makes the
  // absence plain to code that tests for an empty list.
  if (tunnel.dns.front().empty()) tunnel.dns.clear();
  return BoundDialer(tunnel).AsTransport();
}

}  // namespace norvale::network
