// Socket pinning with SO_BINDTOIFINDEX (see control.h).
#include "internal/network/control.h"

#include <sys/socket.h>

#include <cerrno>

namespace norvale::network {

SocketControl control(int index) {
  // Captures the index by value, so the control can outlive the caller.
  return [index](int fd) -> Error {
    if (index == 0) return {};
    // setsockopt takes the address of an int, hence the local copy.
    int value = index;
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof value) != 0) {
      return Error::Sys(errno, "setsockopt SO_BINDTOIFINDEX");
    }
    return {};
  };
}

}  // namespace norvale::network
