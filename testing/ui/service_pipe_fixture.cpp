/*
 * Serves a Unix stream socket from an accept thread that hands each connection to a detached
 * thread. A script is taken at accept, in connection order, while requests are recorded as their
 * reads end. mu_ guards the scripts, the record and the count of running threads. Two eventfds
 * steer the polls: stop_ ends them all, release_ only the stalled ones. Neither is read back, so
 * one write stays visible to every later poll.
 */
#include "testing/ui/service_pipe_fixture.h"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fs/root.h"
#include "platform/pipe/socket_address.h"

namespace norvale::testing {

using platform::ScopedFd;

ServicePipeFixture::ServicePipeFixture(std::string root, Options options)
    : root_(std::move(root)),
      options_(options),
      path_(platform::PipePath(root_, "Norvale.Service.v1")),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      release_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ServicePipeFixture::~ServicePipeFixture() {
  std::uint64_t one = 1;
  (void)::write(stop_.get(), &one, sizeof one);
  // Joined before the wait below: only the accept loop raises serving_, so from here the count can
  // only fall. The detached threads use this object until it reaches zero.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::unique_lock lock(mu_);
    served_.wait(lock, [&] { return serving_ == 0; });
  }
  if (listener_.valid()) ::unlink(path_.c_str());
}

Error ServicePipeFixture::Listen() {
  ::mkdir(platform::PipeDir(root_).c_str(), 0755);
  auto addr = platform::SocketAddress(path_);
  if (!addr.ok()) return addr.error();
  ::unlink(path_.c_str());
  ScopedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::Sys(errno, "socket");
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
    return Error::Sys(errno, "bind " + path_);
  }
  ::chmod(path_.c_str(), 0666);
  if (options_.foreign_pid) {
    // The kernel records the process that calls listen(): let a child do it.
    const pid_t child = ::fork();
    if (child < 0) return Error::Sys(errno, "fork");
    // The child shares the open socket, so its listen() takes effect on the parent's descriptor
    // too. _exit skips the exit handlers and buffered output copied from the test.
    if (child == 0) _exit(::listen(fd.get(), options_.backlog) == 0 ? 0 : 1);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error::New("child could not listen");
    server_pid_ = child;
  } else {
    if (::listen(fd.get(), options_.backlog) != 0) return Error::Sys(errno, "listen");
    server_pid_ = ::getpid();
  }
  // Set only on success: until here fd closes itself on an error return, and the destructor
  // unlinks the path only when listener_ is valid.
  listener_ = std::move(fd);
  if (options_.accept) StartAccepting();
  return {};
}

void ServicePipeFixture::StartAccepting() {
  if (!acceptor_.joinable()) acceptor_ = std::thread([this] { AcceptLoop(); });
}

void ServicePipeFixture::Push(Script script) {
  std::lock_guard lock(mu_);
  scripts_.push_back(std::move(script));
}

void ServicePipeFixture::ReleaseStalled() {
  std::uint64_t one = 1;
  (void)::write(release_.get(), &one, sizeof one);
}

std::vector<std::string> ServicePipeFixture::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

bool ServicePipeFixture::WaitReady(int fd, short events) const {
  for (;;) {
    pollfd p[2] = {{.fd = fd, .events = events, .revents = 0}, {.fd = stop_.get(), .events = POLLIN, .revents = 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Stop wins even when fd is ready too. For fd, POLLHUP and POLLERR also count as ready, and
    // the caller's next socket call then meets the end or error.
    if (p[1].revents != 0) return false;
    if (p[0].revents != 0) return true;
  }
}

void ServicePipeFixture::AcceptLoop() {
  while (WaitReady(listener_.get(), POLLIN)) {
    const int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) continue;
    ++accepted_;
    Script script;
    std::lock_guard lock(mu_);
    if (!scripts_.empty()) {
      script = std::move(scripts_.front());
      scripts_.pop_front();
    } else {
      script.reply = "ok";
    }
    // Counted before the thread starts, so the destructor cannot see zero while a connection is
    // still to be served.
    ++serving_;
    std::thread([this, conn = ScopedFd(c), script = std::move(script)]() mutable {
      Serve(std::move(conn), std::move(script));
      std::lock_guard done(mu_);
      if (--serving_ == 0) served_.notify_all();
    }).detach();
  }
}

void ServicePipeFixture::Serve(ScopedFd conn, Script script) {
  std::string got;
  char buf[8192];
  for (;;) {
    if (!WaitReady(conn.get(), POLLIN)) return;
    const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    if (got.find('\n') != std::string::npos) break;
  }
  const bool complete = got.find('\n') != std::string::npos;
  {
    // Recorded before any reply, so a client that has its reply finds its request in Received(). A
    // request cut short by the peer is recorded too; one cut short by stop_ is not.
    std::lock_guard lock(mu_);
    received_.push_back(got);
  }
  if (!complete || script.kind == Script::Kind::kClose) return;
  if (script.kind == Script::Kind::kStall) {
    pollfd p[2] = {{.fd = release_.get(), .events = POLLIN, .revents = 0},
                   {.fd = stop_.get(), .events = POLLIN, .revents = 0}};
    while (::poll(p, 2, -1) < 0 && errno == EINTR) {
    }
    return;
  }
  std::string out = script.reply;
  // With reply "ok" and after "x" the client gets "ok", a line feed and "x" in one stream.
  if (script.kind == Script::Kind::kReply) out += "\n" + script.after;
  std::size_t sent = 0;
  while (sent < out.size()) {
    const ssize_t n = ::send(conn.get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    if (!WaitReady(conn.get(), POLLOUT)) return;
  }
}

}  // namespace norvale::testing
