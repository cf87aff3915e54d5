// The error values of the network paths (see errors.h).
#include "internal/network/errors.h"

namespace norvale::network {

// FindAdapter returns this value unwrapped; a listing that fails gives a different error.
const Error ErrAdapterNotFound = Error::Sentinel("network adapter not found");
const Error ErrNoPhysicalRoute = Error::Sentinel("discover underlying network: no physical default route");
const Error ErrNoUsableIPv4DNS = Error::Sentinel("underlying network has no usable IPv4/DNS");
const Error ErrUnknownTunnelProtocol = Error::Sentinel("unknown tunnel protocol");
const Error ErrTunnelInterfaceUnavailable = Error::Sentinel("tunnel interface is unavailable");
// This text follows the name in a failed lookup, as in "lookup known.test: no resolver
// configured".
const Error ErrNoResolver = Error::Sentinel("no resolver configured");

}  // namespace norvale::network
