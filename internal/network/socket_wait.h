// Waiting on a non-blocking socket under a Context: a thread blocked in poll is
// woken by an eventfd when the context ends, since closing the socket would not
// wake it. Every socket wait in this package goes through here.
#pragma once

#include <poll.h>

#include "base/context.h"
#include "base/error.h"

namespace norvale::network {

// Waits until `fd` reports one of `events` (POLLIN, POLLOUT) or the context
// ends; returns the context's error in that case.
Error WaitSocket(const Context& ctx, int fd, short events);

}  // namespace norvale::network
