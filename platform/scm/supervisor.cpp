/*
 * Runs the service manager as one process: a poll loop watches the listening socket, a wake
 * descriptor, and the control channel and pidfd of each service process. Each client connection
 * gets a detached thread that passes one JSON request to the shared ServiceTable and writes back
 * one reply, while status reports and exits reach the same table from the loop. At start the lock
 * must come before the database and the socket, because Listen removes whatever socket it finds.
 * The loop ends after a quiet period with no registered service, client or process.
 */
#include "platform/scm/supervisor.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "platform/pipe/scoped_fd.h"
#include "platform/pipe/socket_address.h"
#include "platform/scm/control_channel.h"
#include "platform/scm/launcher.h"
#include "platform/scm/paths.h"
#include "platform/scm/service_table.h"

namespace norvale::platform::scm {
namespace {

using std::chrono::steady_clock;

// How long the supervisor stays without registered services before it leaves.
constexpr auto kIdleGrace = std::chrono::seconds(2);
// How long a starting supervisor waits for one that is leaving to let go.
constexpr auto kLockWait = std::chrono::seconds(3);
// Covers a client's whole exchange, from reading the request to sending the reply.
constexpr auto kClientLimit = std::chrono::seconds(5);

// Ownership and mode are checked on the opened descriptor and not on the path, so the folder
// checked is the folder opened. An existing folder is refused if another user owns it or if group
// or others may write to it.
Result<ScopedFd> OpenManagerDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Error::Sys(errno, "create " + dir);
  ScopedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Error::Sys(errno, "open " + dir);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::Sys(errno, "stat " + dir);
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Errorf("service manager folder {} is not private to its owner", dir);
  }
  // The umask cuts the mode given to mkdir: with 077 a new folder gets 0700, and this brings it
  // back to 0755.
  if ((st.st_mode & 07777) != 0755 && ::fchmod(fd.get(), 0755) != 0) return Error::Sys(errno, "chmod " + dir);
  return fd;
}

// The lock lasts as long as the returned descriptor stays open, so the caller must keep it.
// Close-on-exec keeps a started service program from holding the lock after the supervisor has
// ended.
Result<ScopedFd> TakeLock(const std::string& path) {
  ScopedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return Error::Sys(errno, "open " + path);
  const auto until = steady_clock::now() + kLockWait;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return Error::Sys(errno, "lock " + path);
    if (steady_clock::now() >= until) return Error::Sys(EWOULDBLOCK, "lock " + path);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fd;
}

Result<ScopedFd> Listen(const std::string& path) {
  auto addr = SocketAddress(path);
  if (!addr.ok()) return addr.error();
  // bind fails on an existing name even when nobody listens there any more. Call this only with
  // the manager's lock held, or it would take the name from a running supervisor.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::Sys(errno, "remove " + path);
  ScopedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::Sys(errno, "socket");
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
    return Error::Sys(errno, "bind " + path);
  }
  // Connecting needs write permission on the socket, so every user gets it here; what a caller may
  // do is decided per request from its uid.
  if (::chmod(path.c_str(), 0666) != 0) return Error::Sys(errno, "chmod " + path);
  if (::listen(fd.get(), 64) != 0) return Error::Sys(errno, "listen " + path);
  return fd;
}

std::string KernelBootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

// Reads one request line, answers it, closes the connection.
void ServeClient(ScopedFd conn, ServiceTable& table) {
  // The kernel supplies these credentials, so the access check does not depend on anything the
  // request claims about its sender.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return;
  // A fixed deadline, not a timeout per read, so a client that sends one byte at a time cannot
  // prolong its stay.
  const auto until = steady_clock::now() + kClientLimit;
  std::string line;
  char buf[4096];
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steady_clock::now()).count();
    if (left <= 0 || line.size() > kMaxWireBytes) return;
    pollfd p{.fd = conn.get(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return;
    ssize_t n = ::recv(conn.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return;
    }
    line.append(buf, static_cast<std::size_t>(n));
  }
  line.resize(line.find('\n'));
  Request request;
  Reply reply;
  // A true result means a parse error; the client is told so and the table never sees the request.
  if (json::Read(line, request, {.strict = true, .max_bytes = kMaxWireBytes})) {
    reply.code = kErrorInvalidParameter;
  } else {
    reply = table.Handle(Caller{.uid = cred.uid, .pid = cred.pid}, request);
  }
  std::string out = json::Write(reply) + "\n";
  std::size_t sent = 0;
  while (sent < out.size() && steady_clock::now() < until) {
    // With MSG_NOSIGNAL a client that has gone away yields an error here instead of a SIGPIPE,
    // which by default would end the whole supervisor.
    ssize_t n = ::send(conn.get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    pollfd p{.fd = conn.get(), .events = POLLOUT, .revents = 0};
    ::poll(&p, 1, 100);
  }
}

// Counts the client threads still running, so the supervisor leaves only
// after the last has answered.
class ClientCount {
 public:
  void Enter() {
    std::lock_guard lock(mu_);
    ++n_;
  }
  void Leave() {
    std::lock_guard lock(mu_);
    if (--n_ == 0) zero_.notify_all();
  }
  int Count() {
    std::lock_guard lock(mu_);
    return n_;
  }
  void WaitZero() {
    std::unique_lock lock(mu_);
    zero_.wait_for(lock, kClientLimit * 2, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int n_ = 0;
};

// Reads until the channel yields an error, no packet or an empty one. A malformed report is
// skipped, so the ones queued behind it still reach the table.
void DrainStatus(LinuxServiceProcess& p, ServiceTable& table) {
  for (;;) {
    auto packet = ReceivePacket(p.channel());
    if (!packet.ok() || !*packet || (*packet)->empty()) return;
    ServiceStatus status;
    if (json::Read(**packet, status, {.max_bytes = kMaxControlMessage})) continue;
    table.OnStatus(p.pid(), status);
  }
}

}  // namespace

int RunSupervisor(const std::string& root) {
  const std::string dir = ManagerDir(root);
  auto folder = OpenManagerDir(dir);
  if (!folder.ok()) {
    Logf("service manager: {}", folder.error());
    return 1;
  }
  auto lock = TakeLock(ManagerLock(root));
  if (!lock.ok()) return 0;  // another supervisor serves this root

  // The launcher gets this descriptor; a write to it ends the current poll, so a process launched
  // from a client thread can join the next round's set.
  ScopedFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake.valid()) return 1;
  LinuxLauncher launcher(root, wake.get());
  ServiceTable table(ManagerDatabase(root), launcher, SystemClock());
  if (Error err = table.Load(KernelBootId())) {
    Logf("service manager: {}", err);
    return 1;
  }
  auto listener = Listen(ManagerSocket(root));
  if (!listener.ok()) {
    Logf("service manager: {}", listener.error());
    return 1;
  }
  ClientCount clients;
  auto idle_since = steady_clock::now();
  for (;;) {
    auto processes = launcher.Processes();
    std::vector<pollfd> fds;
    fds.push_back({.fd = listener->get(), .events = POLLIN, .revents = 0});
    fds.push_back({.fd = wake.get(), .events = POLLIN, .revents = 0});
    for (const auto& p : processes) {
      fds.push_back({.fd = p->channel(), .events = POLLIN, .revents = 0});
      fds.push_back({.fd = p->pidfd(), .events = POLLIN, .revents = 0});
    }
    // The timeout makes the idle check below run at least about every 250 ms, even when nothing
    // happens.
    if (::poll(fds.data(), fds.size(), 250) < 0 && errno != EINTR) return 1;
    if (fds[1].revents & POLLIN) {
      std::uint64_t v;
      // Reading sets the counter back to zero; otherwise every later poll would return at once.
      [[maybe_unused]] auto n = ::read(wake.get(), &v, sizeof v);
    }
    for (std::size_t i = 0; i < processes.size(); ++i) {
      LinuxServiceProcess& p = *processes[i];
      // Must match the order of the pushes above: slots 0 and 1 are the listener and the wake
      // descriptor, process 0 has slots 2 and 3, process 1 has 4 and 5.
      const pollfd& channel = fds[2 + 2 * i];
      const pollfd& exited = fds[3 + 2 * i];
      if (channel.revents & POLLIN) DrainStatus(p, table);
      if (exited.revents & POLLIN) {
        DrainStatus(p, table);  // a last report queued before the end
        ::waitpid(static_cast<pid_t>(p.pid()), nullptr, WNOHANG);
        launcher.Forget(&p);
        table.OnExit(p.pid());
      }
    }
    if (fds[0].revents & POLLIN) {
      for (;;) {
        int c = ::accept4(listener->get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) break;
        // Counted before the thread exists; if the thread did this itself, the idle check could
        // see zero while a client is still waiting to be served.
        clients.Enter();
        std::thread([c, &table, &clients] {
          ServeClient(ScopedFd(c), table);
          clients.Leave();
        }).detach();
      }
      idle_since = steady_clock::now();
    }
    if (!table.Idle() || clients.Count() != 0 || !launcher.Processes().empty()) {
      idle_since = steady_clock::now();
    } else if (steady_clock::now() - idle_since >= kIdleGrace) {
      break;
    }
  }
  // Leave: first the name, so new callers start a new supervisor, then the lock.
  ::unlink(ManagerSocket(root).c_str());
  listener->Reset();
  clients.WaitZero();
  return 0;
}

}  // namespace norvale::platform::scm
