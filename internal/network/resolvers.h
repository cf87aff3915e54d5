// The name resolvers of the service's connections, all over its own DNS client:
// the bound resolver asks an adapter's DNS servers in rotation through sockets
// pinned to that adapter; the public resolver (a build setting, 1.1.1.1 in the
// product, empty in the default build so nothing leaves the machine) serves
// connections that follow the routes and those through a tunnel adapter.
#pragma once

#include <string>
#include <vector>

#include "internal/network/transport.h"

namespace norvale::network {

// Resolver whose query connections are pinned to `index` (0: not pinned) and
// go to port 53 of `servers` in rotation: the n-th query connection (counting
// from 1) to servers[(n - 1) % size]. Each resolver has its own counter.
Resolver RotatingResolver(int index, std::vector<std::string> servers);

// Resolver whose query connections, unpinned, go to the public resolver.
Resolver PublicResolverOnly();

// The public resolver's address ("1.1.1.1", or "host:port"); empty when the
// build sets none. Tests point it at a loopback fixture.
std::string PublicResolver();
void SetPublicResolver(std::string address);

}  // namespace norvale::network
