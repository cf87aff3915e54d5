#include "ui/bridge/service_pipe_client.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/context.h"
#include "platform/fs/root.h"
#include "platform/pipe/scoped_fd.h"
#include "platform/pipe/socket_address.h"

namespace norvale::ui {
namespace {

using platform::ScopedFd;

constexpr std::uint64_t kStarting = std::numeric_limits<std::uint64_t>::max();

// Trivially destructible: safe for a worker still running after main().
std::atomic<std::uint64_t> g_next_service_start_tick{0};

std::uint64_t Tick(Clock& clock) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Steady().time_since_epoch()).count());
}

enum class Opened { kConnected, kNotFound, kBusy, kFailed };

// CreateFileW on the pipe: a non-blocking connect. A missing socket and a stale
// one whose server is gone are "file not found"; a full backlog is "busy" (the
// unconnected socket is kept for the wait).
Opened OpenPipe(const sockaddr_un& addr, ScopedFd& fd) {
  fd = ScopedFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Opened::kFailed;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return Opened::kConnected;
  const int err = errno;
  if (err == ENOENT || err == ECONNREFUSED) return Opened::kNotFound;
  if (err == EAGAIN) return Opened::kBusy;
  return Opened::kFailed;
}

// WaitNamedPipeW: a blocking connect that waits for room in the backlog for
// at most `wait_ms`; leaves the socket connected and non-blocking on success.
bool WaitForPipe(const sockaddr_un& addr, ScopedFd& fd, std::uint64_t wait_ms) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  timeval tv{.tv_sec = static_cast<time_t>(wait_ms / 1000), .tv_usec = static_cast<suseconds_t>(wait_ms % 1000) * 1000};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return false;
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return false;
  return ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) == 0;
}

// The on-demand start: at most one worker of the process tries it at a time and
// only once per start interval.
void MaybeStartService(const ServicePipeSettings& s, std::uint64_t now) {
  std::uint64_t seen = s.next_start_tick->load();
  if (now < seen || !s.next_start_tick->compare_exchange_strong(seen, kStarting)) return;
  auto status = s.services->QueryStatus(kServiceStart | kServiceQueryStatus);
  if (status.ok() && status->state == kServiceStopped) (void)s.services->Start(kServiceStart | kServiceQueryStatus);
  s.next_start_tick->exchange(Tick(*s.clock) + kStartIntervalMs);
}

// The server must be the running service's own process.
bool ServerIsService(int fd, ServiceControl& services) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  auto status = services.QueryStatus(kServiceQueryStatus);
  if (!status.ok() || status->process_id == 0) return false;
  return status->process_id == static_cast<std::int64_t>(cred.pid);
}

}  // namespace

std::atomic<std::uint64_t>& NextServiceStartTick() { return g_next_service_start_tick; }

bool WaitOverlappedIo(int fd, char* buffer, std::size_t count, std::size_t& transferred, bool write,
                      std::chrono::milliseconds limit) {
  transferred = 0;
  bool waited = false;
  for (;;) {
    const ssize_t n = write ? ::send(fd, buffer, count, MSG_NOSIGNAL | MSG_DONTWAIT)
                            : ::recv(fd, buffer, count, MSG_DONTWAIT);
    if (n >= 0) {
      transferred = static_cast<std::size_t>(n);
      return true;
    }
    if (errno == EINTR) continue;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || waited) return false;
    pollfd p{.fd = fd, .events = static_cast<short>(write ? POLLOUT : POLLIN), .revents = 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;  // time-out or failure: the operation is abandoned
    waited = true;
  }
}

std::string CallServicePipe(std::string_view text, const ServicePipeSettings& s) {
  Clock& clock = *s.clock;
  auto addr = platform::SocketAddress(platform::PipePath(s.root, kServicePipeName));
  if (!addr.ok()) return {};  // a path sun_path cannot hold

  std::uint64_t deadline = Tick(clock) + kConnectWindowMs;
  bool missed = false;
  std::uint64_t start_wait = 0;
  ScopedFd fd;
  bool connected = false;
  while (Tick(clock) < deadline) {
    const Opened opened = OpenPipe(*addr, fd);
    if (opened == Opened::kConnected) {
      connected = true;
      break;
    }
    if (opened == Opened::kNotFound) {
      fd.Reset();
      if (!missed) {
        missed = true;
        MaybeStartService(s, Tick(clock));
        start_wait = Tick(clock) + kStartWaitMs;
      }
      if (Tick(clock) >= start_wait) return {};
      auto status = s.services->QueryStatus(kServiceQueryStatus);
      if (!status.ok() || (status->state != kServiceStartPending && status->state != kServiceRunning)) return {};
      if (!Context::Background(clock).Sleep(kStartPoll)) return {};
      deadline = Tick(clock) + kConnectWindowMs;
      continue;
    }
    if (opened == Opened::kBusy) {
      const std::uint64_t now = Tick(clock);
      if (now < deadline && WaitForPipe(*addr, fd, deadline - now)) {
        connected = true;
        break;
      }
      return {};
    }
    return {};
  }
  if (!connected) return {};

  // Nothing is written to a pipe whose server is not the service's process.
  if (!ServerIsService(fd.get(), *s.services)) return {};

  std::string out(text);
  out.push_back('\n');
  for (std::size_t sent = 0; sent < out.size();) {
    std::size_t n = 0;
    if (!WaitOverlappedIo(fd.get(), out.data() + sent, out.size() - sent, n, true, s.io_limit) || n == 0) return {};
    sent += n;
  }

  std::string reply;
  char chunk[kReadChunkBytes];
  for (;;) {
    std::size_t n = 0;
    if (!WaitOverlappedIo(fd.get(), chunk, sizeof chunk, n, false, s.io_limit) || n == 0) return {};
    const std::size_t from = reply.size();
    reply.append(chunk, n);
    if (const auto lf = reply.find('\n', from); lf != std::string::npos) {
      reply.resize(lf);
      if (reply.size() > kMaxReplyBytes) return {};
      return reply;
    }
    if (reply.size() > kMaxReplyBytes) return {};
  }
}

}  // namespace norvale::ui
