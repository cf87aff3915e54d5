// Socket readiness under a Context (see socket_wait.h).
#include "internal/network/socket_wait.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace norvale::network {
namespace {

// The eventfd is shared with the context's listener, which may still be running
// on the thread that ended the context after the wait has returned; it is
// closed when the last of the two lets go.
struct WakeFd {
  int fd;
  ~WakeFd() { ::close(fd); }
};

}  // namespace

Error WaitSocket(const Context& ctx, int fd, short events) {
  if (Error e = ctx.Err()) return e;
  int raw = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (raw < 0) return Error::Sys(errno, "eventfd");
  auto wake = std::make_shared<WakeFd>(raw);
  Subscription sub = ctx.OnDone([wake] {
    std::uint64_t one = 1;
    (void)!::write(wake->fd, &one, sizeof one);
  });
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wake->fd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys(errno, "poll");
    }
    if (fds[1].revents) return ctx.Err();
    if (fds[0].revents) return {};
  }
}

}  // namespace norvale::network
