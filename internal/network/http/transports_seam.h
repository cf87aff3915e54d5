// Where this package's clients get their connections from. The service uses the
// real transports of the network package (the physical adapter, the routes, a
// tunnel adapter); tests hand in loopback ones and a test CA, so every operation
// here runs for real against local fixtures.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "internal/network/transport.h"

namespace norvale::network {

struct Transports {
  // The service client's transport: pinned to the physical adapter when bound.
  std::function<Result<Transport>(const Context&, bool bound)> fetch;
  // Pinned to the tunnel adapter of a protocol ("masque", "openvpn").
  std::function<Result<Transport>(const Context&, std::string_view protocol)> tunnel;
  // Looks the physical adapter up for every new connection.
  std::function<TransportSource()> physical;
  // The latency probe's dialer.
  std::function<Result<DialFunc>(const Context&, bool bound)> probe_dialer;
  // Tests only: peers are verified against this CA instead of the system's.
  std::optional<std::string> test_ca_pem;
};

// The network package's own transports.
const Transports& DefaultTransports();

}  // namespace norvale::network
