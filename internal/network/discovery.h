// Finding the physical adapter in the IP Helper tables: the default route on a
// non-product adapter that is best by gateway and metric, and that adapter's
// preferred IPv4 address and IPv4 DNS servers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "internal/network/adapter.h"
#include "platform/iphelper/ip_helper.h"

namespace norvale::network {

// One candidate during discovery.
struct defaultRoute {
  int index = 0;
  std::string alias;    // friendly name of the route's adapter
  std::string gateway;  // "0.0.0.0" when on-link
  std::uint32_t metric = 0;  // route metric + interface metric (wrapping)
};

// True when `a` is better than `b`: a real gateway beats on-link, then the
// strictly lower metric.
bool betterRoute(const defaultRoute& a, const defaultRoute& b);

// The best route not on a product adapter, in table order (ties keep the earlier).
std::optional<defaultRoute> choosePhysicalRoute(const std::vector<defaultRoute>& routes);

// Reads the tables through `ip` and builds the physical adapter.
Result<Adapter> discoverPhysicalAdapter(const Context& ctx, iphelper::IpHelper& ip);

}  // namespace norvale::network
