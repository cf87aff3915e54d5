// The management connection's socket (see management_conn.h).
#include "internal/vpn/openvpn/management_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace norvale::vpn::openvpn {
namespace {

// An eventfd that timer callbacks may still raise after the waiter left.
struct WakeFd {
  // Held through a shared_ptr by the waiter and by both callbacks in WaitFd, so the descriptor is
  // closed only when the last of them lets go and a late Raise never hits a reused number.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~WakeFd() {
    if (fd >= 0) ::close(fd);
  }
  void Raise() const {
    std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
};

}  // namespace

int WaitFd(const Context& ctx, int fd, short events, Duration limit) {
  // Loopback usually answers within the call that asked: no timer then.
  struct pollfd now = {fd, events, 0};
  // A descriptor that is already ready wins here, even if the context has ended. Errors and
  // hang-ups count as ready, so the caller's next socket call gets to report them.
  if (::poll(&now, 1, 0) > 0 && (now.revents & (events | POLLERR | POLLHUP))) return 1;
  auto wake = std::make_shared<WakeFd>();
  if (wake->fd < 0) return -1;
  auto expired = std::make_shared<std::atomic<bool>>(false);
  // The flag is set before the wake, so the loop, once woken, finds it set and returns 0.
  auto timer = ctx.clock().AfterFunc(limit, [wake, expired] {
    expired->store(true);
    wake->Raise();
  });
  Subscription done = ctx.OnDone([wake] { wake->Raise(); });
  int result;
  for (;;) {
    // The context is looked at before the limit, so a wait that was both cancelled and expired
    // returns -1.
    if (ctx.Done()) {
      result = -1;
      break;
    }
    if (expired->load()) {
      result = 0;
      break;
    }
    struct pollfd p[2] = {{fd, events, 0}, {wake->fd, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno != EINTR) {
      result = -1;
      break;
    }
    if (n > 0 && (p[0].revents & (events | POLLERR | POLLHUP))) {
      result = 1;
      break;
    }
  }
  timer->Stop();
  return result;
}

Result<std::shared_ptr<ManagementConn>> ManagementConn::Dial(const Context& ctx, int port, Duration limit) {
  const std::string what = "dial tcp 127.0.0.1:" + std::to_string(port);
  // Owned from the start, so each early return below closes whatever was opened. The constructor
  // is private, which rules out make_shared.
  std::shared_ptr<ManagementConn> conn(new ManagementConn());
  conn->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (conn->fd_ < 0) return Error::Sys(errno, what);
  conn->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (conn->wake_fd_ < 0) return Error::Sys(errno, what);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(conn->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return Error::Sys(errno, what);
    int ready = WaitFd(ctx, conn->fd_, POLLOUT, limit);
    if (ready < 0) return ctx.Err() ? ctx.Err() : Error::New(what + ": wait failed");
    if (ready == 0) return Error::New(what + ": i/o timeout");
    // A refused connection makes the socket writable too, so only SO_ERROR tells success from
    // failure.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(conn->fd_, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return Error::Sys(soerr, what);
  }
  return conn;
}

ManagementConn::~ManagementConn() {
  if (fd_ >= 0) ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

Error ManagementConn::Write(Clock& clock, std::string_view data, Duration limit) {
  if (closed_.load()) return Error::New("use of closed network connection");
  // One deadline covers the whole write. WaitFd starts its own `limit` afresh after each partial
  // send, but this context does not: with 5 seconds allowed and 3 already spent, the next wait
  // ends after 2.
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), limit);
  ScopedCancel release(cancel);
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE, whose
    // default action ends the process.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Error::Sys(errno, "write tcp");
    if (closed_.load()) return Error::New("use of closed network connection");
    if (WaitFd(ctx, fd_, POLLOUT, limit) <= 0) return Error::New("write tcp: i/o timeout");
  }
  return {};
}

Result<std::size_t> ManagementConn::Read(char* buf, std::size_t size) {
  for (;;) {
    if (closed_.load()) return Error::New("use of closed network connection");
    ssize_t n = ::recv(fd_, buf, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::Sys(errno, "read tcp");
    // Waits for data or for Close. The wake descriptor is never read back, so once Close has
    // raised it this poll returns at once and the loop meets the closed check.
    struct pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return Error::Sys(errno, "read tcp");
  }
}

void ManagementConn::Close() {
  // Only the first call goes on. The flag is set before the wake below, so a woken reader sees it.
  if (closed_.exchange(true)) return;
  // Our side only: the peer sees the end of the stream after everything we
  // wrote. Shutting reading down too would make this machine answer the
  // peer's next bytes with a reset, and a reset makes the peer's side drop
  // what it had not read yet, such as a last "signal SIGTERM".
  ::shutdown(fd_, SHUT_WR);
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

}  // namespace norvale::vpn::openvpn
