// The errors of the physical-adapter and bound-socket paths that callers test
// for. Texts are the system's own and are shown as they stand.
#pragma once

#include "base/error.h"

namespace norvale::network {

// "network adapter not found": FindAdapter found no adapter of that name.
extern const Error ErrAdapterNotFound;
// "discover underlying network: no physical default route".
extern const Error ErrNoPhysicalRoute;
// "underlying network has no usable IPv4/DNS".
extern const Error ErrNoUsableIPv4DNS;
// "unknown tunnel protocol".
extern const Error ErrUnknownTunnelProtocol;
// "tunnel interface is unavailable": the tunnel adapter has no IPv4 interface yet.
extern const Error ErrTunnelInterfaceUnavailable;
// "no resolver configured": a name was to be resolved through the public
// resolver, which this build does not set.
extern const Error ErrNoResolver;

}  // namespace norvale::network
