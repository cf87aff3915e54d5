// Pinning a socket to one interface. The service's own connections must leave
// through the physical adapter even while a tunnel holds the default routes, so
// every socket a bound dialer or listener makes is tied to the interface before
// it connects or binds. On Linux this is SO_BINDTOIFINDEX: IP_UNICAST_IF exists
// here too but TCP ignores it.
#pragma once

#include <functional>

#include "base/error.h"

namespace norvale::network {

// Called on a fresh socket before connect or bind; its error fails the dial.
using SocketControl = std::function<Error(int fd)>;

// The control for interface `index`; index 0 leaves sockets unpinned.
SocketControl control(int index);

}  // namespace norvale::network
