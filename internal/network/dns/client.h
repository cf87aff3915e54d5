// The service's own DNS client. The service resolves every name itself, never
// through the system's resolver service: its queries must leave through the
// same interface as the connection they resolve for, and the system resolver
// cannot be pinned. So this client takes the caller's dial function for each
// query connection (the bound dialer pins it and picks the server in rotation),
// and asks only for IPv4 (A) records. A query goes over UDP first and over TCP
// when the reply is truncated; every query connection is its own dial.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "internal/network/transport.h"

namespace norvale::network::dns {

struct ClientConfig {
  // Makes each query connection: network "udp" or "tcp", address `server`.
  DialFunc dial;
  // The server address handed to `dial`; a dial that picks its own server
  // ignores it.
  std::string server;
  // Time allowed for one query (its connection, send and reply).
  Duration query_timeout = std::chrono::seconds(5);
  // Queries tried for one name before giving up.
  int attempts = 2;
};

// "no such host": the name does not exist or has no IPv4 address.
extern const Error ErrNoSuchHost;
// "server misbehaving": the server failed or answered nonsense.
extern const Error ErrServerMisbehaving;

// The IPv4 addresses of `host`: an IPv4 literal as itself, else from A
// queries. Errors read "lookup <host>: <cause>".
Result<std::vector<std::string>> LookupIPv4(const Context& ctx, std::string_view host, const ClientConfig& config);

}  // namespace norvale::network::dns
