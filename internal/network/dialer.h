// Dialers: how the service opens its own connections. A dialer connects over
// IPv4 only, within its connect time-out, applying its socket control (the pin
// to an interface) before connecting and resolving names with its own resolver.
#pragma once

#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "internal/network/adapter.h"
#include "internal/network/control.h"
#include "internal/network/owned_fd.h"
#include "internal/network/transport.h"

namespace norvale::network {

struct Dialer {
  Duration timeout = std::chrono::seconds(15);  // for resolving and connecting
  std::optional<Duration> keep_alive;           // empty: the platform default
  SocketControl control;                        // empty: no control
  Resolver resolver;                            // empty: addresses only
  int interface_index = 0;                      // what `control` pins to, 0 for none

  // Connects to `address` ("host:port") over "tcp4"/"tcp" or "udp4"/"udp",
  // always IPv4. The socket comes back non-blocking.
  Result<OwnedFd> Dial(const Context& ctx, std::string_view network, std::string_view address) const;
  DialFunc AsDialFunc() const;
  // The transport an HTTP client uses to dial like this dialer.
  Transport AsTransport() const;
};

// A dialer pinned to `adapter`: 15 s connect time-out, 30 s keep-alive, and a
// resolver that asks the adapter's DNS servers in rotation.
Dialer BoundDialer(const Adapter& adapter);

// The latency probe's dialer: BoundDialer of the physical adapter when `bound`
// (its discovery error returned), else a plain dialer with a 5 s time-out, no
// control and no resolver.
Result<Dialer> probeDialer(const Context& ctx, bool bound);

// A UDP socket bound to the adapter's address with an ephemeral port and pinned
// to its interface; non-blocking.
Result<OwnedFd> ListenUDP(const Adapter& adapter);

}  // namespace norvale::network
