// What an HTTP client needs to reach the network the way the service wants:
// which interface its sockets are pinned to (so the service's own traffic leaves
// through the physical adapter, or through one tunnel adapter, whatever the
// routes say), how it resolves names (our own DNS client, never the system's),
// and its connect time-out and keep-alive. A Transport is a plain value; the
// functions that make them (PhysicalTransport, NewTransport, TunnelTransport)
// live in transports.h. Library: norvale_network.
//
// Using one with an HTTP library (libcurl):
//   - resolve the URL's host with `resolve` and hand the answers to the library
//     (CURLOPT_RESOLVE); never let the library resolve on its own;
//   - for every socket the library opens, before it connects, call
//     network::control(t.interface_index)(fd) from "internal/network/control.h"
//     (a no-op for index 0) and fail the connection on its error;
//   - connect time-out `connect_timeout`; TCP keep-alive on with `*keep_alive`
//     as idle time and interval when set, left at the platform default when not;
//   - IPv4 only.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "internal/network/owned_fd.h"

namespace norvale::network {

// Resolves a host name to its IPv4 addresses in dotted decimal, in the order the
// answer gave them (never empty on success). A dotted-decimal IPv4 literal comes
// back as itself without a query. Honours the context's cancellation and deadline.
using Resolver = std::function<Result<std::vector<std::string>>(const Context& ctx, std::string_view host)>;

// Connects a socket: `network` is "tcp4"/"tcp" (stream) or "udp4"/"udp"
// (datagram, connected); `address` is "host:port" where host is a name or an
// IPv4 literal. Every connection is IPv4 whatever the network says. Returns the
// connected socket, owned by the caller.
using DialFunc = std::function<Result<OwnedFd>(const Context& ctx, std::string_view network, std::string_view address)>;

struct Transport {
  // Interface every socket is pinned to; 0 means not pinned (the routes decide).
  int interface_index = 0;
  // Name resolution for this transport. Always set on transports made by this
  // package.
  Resolver resolve;
  // Time allowed for one TCP connect.
  Duration connect_timeout = std::chrono::seconds(15);
  // TCP keep-alive period; empty means the platform default.
  std::optional<Duration> keep_alive;
};

// Yields the Transport for one new connection. Some transports look up the
// physical adapter afresh for every connection (through a 2 s cache); their
// error (for example no physical adapter) is the connection's error, unchanged.
using TransportSource = std::function<Result<Transport>(const Context& ctx)>;

}  // namespace norvale::network
