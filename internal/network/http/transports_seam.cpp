// The service's transports (see transports_seam.h).
#include "internal/network/http/transports_seam.h"

#include "internal/network/dialer.h"
#include "internal/network/transports.h"

namespace norvale::network {

// Builds the table of real transports once, on the first call, and hands every caller the same
// const object. Each entry forwards to the network package when it is invoked, so building the
// table dials nothing.
const Transports& DefaultTransports() {
  static const Transports transports{
      .fetch = [](const Context& ctx, bool bound) { return newTransport(ctx, bound); },
      .tunnel = [](const Context& ctx, std::string_view protocol) { return tunnelTransport(ctx, protocol); },
      .physical = [] { return PhysicalTransport(); },
      .probe_dialer = [](const Context& ctx, bool bound) -> Result<DialFunc> {
        // A failure is returned unchanged; a success is converted to the plain dial function.
        auto dialer = probeDialer(ctx, bound);
        if (!dialer.ok()) return dialer.error();
        return dialer->AsDialFunc();
      },
      .test_ca_pem = std::nullopt,
  };
  return transports;
}

}  // namespace norvale::network
