// Whether the listener behind a management connection is the OpenVPN program
// the attempt started. The port was free when chosen, but any local process
// could take it before the program does; such a process must never receive
// the management password nor be believed about the tunnel.
#pragma once

#include <sys/types.h>

#include "base/error.h"

namespace norvale::vpn::openvpn {

// Empty when the server end of the connection on `fd` (or, before the program
// has accepted it, the listening socket on that port) is among the
// descriptors of process `program`; else "management port is not held by OpenVPN".
Error CheckManagementOwner(int fd, pid_t program);

}  // namespace norvale::vpn::openvpn
