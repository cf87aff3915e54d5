/*
 * Moves bytes over a connected Unix-domain stream socket that does not block. Read and Write try
 * the system call first and turn to Await when the socket is not ready; Await polls in short steps
 * and looks at the context before each one, then the call is tried again. DialPipe makes the
 * client end, and PeerPid asks the kernel who is at the other end.
 */
#include "platform/pipe/pipe_conn.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "platform/fs/root.h"
#include "platform/pipe/socket_address.h"

namespace norvale::platform {

Error PipeConn::Await(const Context& ctx, short events) {
  for (;;) {
    if (Error err = ctx.Err()) return err;
    pollfd p{.fd = fd_.get(), .events = events, .revents = 0};
    int n = ::poll(&p, 1, static_cast<int>(kPipeWaitStep.count()));
    if (n < 0) {
      // A signal, like a step that times out with 0, leads back to the context check.
      if (errno == EINTR) continue;
      return Error::Sys(errno, "poll pipe");
    }
    // Errors and hang-ups are ready too: the next call reports them.
    if (n > 0) return {};
  }
}

Result<std::size_t> PipeConn::Read(const Context& ctx, std::span<char> out) {
  if (!fd_.valid()) return Error::Sys(EBADF, "read pipe");
  for (;;) {
    // Tried before the context is looked at, so bytes already there are returned even when the
    // context has ended.
    ssize_t n = ::recv(fd_.get(), out.data(), out.size(), 0);
    // 0 is also what an empty `out` gives, so pass room for at least one byte when the end of the
    // stream matters.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::Sys(errno, "read pipe");
    NV_RETURN_IF_ERROR(Await(ctx, POLLIN));
  }
}

Result<std::size_t> PipeConn::Write(const Context& ctx, std::span<const char> data) {
  if (!fd_.valid()) return Error::Sys(EBADF, "write pipe");
  for (;;) {
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::Sys(errno, "write pipe");
    NV_RETURN_IF_ERROR(Await(ctx, POLLOUT));
  }
}

Result<pid_t> PipeConn::PeerPid() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Error::Sys(errno, "query pipe server process");
  }
  return cred.pid;
}

Result<PipeConn> DialPipe(std::string_view root, std::string_view name) {
  const std::string path = PipePath(std::string(root), name);
  auto addr = SocketAddress(path);
  if (!addr.ok()) return addr.error();
  ScopedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::Sys(errno, "open pipe " + path);
  // A non-blocking connect to a Unix socket completes at once or fails at once
  // (EAGAIN when the backlog is full): there is no waiting for a free instance.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
    return Error::Sys(errno, "open pipe " + path);
  }
  return PipeConn(std::move(fd));
}

}  // namespace norvale::platform
