// The last check before any socket of ours connects or sends: in test builds no
// traffic may leave this machine, so every destination outside loopback is refused
// unless the process runs in a network namespace of its own (one a test made).
// Outside test builds the guard allows everything; destinations come from build
// settings that the default build leaves empty.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string_view>

#include "base/error.h"

namespace norvale::platform {

// Refuses `addr` when the guard is on (NORVALE_TEST=1 in the environment, as every
// test sets) and it is neither loopback nor inside a private network namespace.
Error CheckDestinationAllowed(const sockaddr* addr, socklen_t len);

// True when this process's network namespace differs from one of its
// ancestors': the namespace was made for it (by a test), not the machine's.
bool InPrivateNetworkNamespace();

// The nearest ancestor process whose namespace of `kind` ("net", "mnt", as
// named under /proc/<pid>/ns) differs from this process's; 0 when every
// readable ancestor shares it.
pid_t AncestorOutsideNamespace(std::string_view kind);

}  // namespace norvale::platform
