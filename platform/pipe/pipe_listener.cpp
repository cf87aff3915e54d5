/*
 * Serves a pipe name: takes an exclusive lock beside the socket path, clears a stale socket, binds
 * and listens, then hands out accepted clients as non-blocking PipeConns. PipeName holds the lock
 * behind a shared pointer, so a process can take the name early and the listener keeps a share of
 * it. The lock must be held before anything at the socket path is unlinked, and Close releases it
 * last for the same reason. Several threads may wait in Accept on one listener, with a Waiter each
 * so that a client does not wake them all.
 */
#include "platform/pipe/pipe_listener.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/fs/root.h"
#include "platform/pipe/socket_address.h"

namespace norvale::platform {

const Error ErrPipeNameInUse = Error::Sentinel("pipe name is held by another server");

namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kLockMode = 0600;
// Connecting to a Unix socket needs write permission on its file, so other users need the 0666.
constexpr mode_t kSocketMode = 0666;
constexpr int kBacklog = 64;

// Creates the pipe folder or checks the one there: a real directory (not a
// symlink), owned by this process's user, writable by nobody else; then 0755.
Result<ScopedFd> OpenFolder(const std::string& dir) {
  if (::mkdir(dir.c_str(), kFolderMode) != 0 && errno != EEXIST) return Error::Sys(errno, "create " + dir);
  ScopedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) return Errorf("pipe folder {} is not a directory", dir);
    return Error::Sys(errno, "open " + dir);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::Sys(errno, "stat " + dir);
  // The checks look at the open descriptor, not the path, so they hold for the very folder the
  // callers then pass to openat and unlinkat.
  if (st.st_uid != ::geteuid()) return Errorf("pipe folder {} belongs to another user", dir);
  // 0775 is refused here for its group write bit, while 0700 passes and is widened to 0755 below.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Errorf("pipe folder {} is writable by others", dir);
  // The process umask may have narrowed a new folder; clients need to reach in.
  if ((st.st_mode & 07777) != kFolderMode && ::fchmod(fd.get(), kFolderMode) != 0) {
    return Error::Sys(errno, "chmod " + dir);
  }
  return fd;
}

// Opens and locks "<name>.lock"; the lock is the name guard.
Result<ScopedFd> TakeNameLock(int folder, const std::string& dir, std::string_view name) {
  const std::string file = std::string(name) + ".lock";
  ScopedFd fd(::openat(folder, file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockMode));
  if (!fd.valid()) return Error::Sys(errno, "open " + dir + "/" + file);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::Sys(errno, "stat " + dir + "/" + file);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return Errorf("pipe lock {}/{} is not ours", dir, file);
  if ((st.st_mode & 07777) != kLockMode && ::fchmod(fd.get(), kLockMode) != 0) {
    return Error::Sys(errno, "chmod " + dir + "/" + file);
  }
  // The lock belongs to this open file, so a second Take in the same process fails too, and
  // closing the descriptor releases it. The file stays in the folder: if it were unlinked, a
  // newcomer could lock a new file of that name while the old one is still held.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Errorf("create pipe {}/{}: {}", dir, name, ErrPipeNameInUse);
    return Error::Sys(errno, "lock " + dir + "/" + file);
  }
  return fd;
}

}  // namespace

Result<std::shared_ptr<const PipeName>> PipeName::Take(std::string_view root, std::string_view name) {
  // The name must be a single path component, or the files could land outside the pipe folder.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return Errorf("invalid pipe name {}", name);
  }
  const std::string dir = PipeDir(std::string(root));
  auto folder = OpenFolder(dir);
  if (!folder.ok()) return folder.error();
  auto lock = TakeNameLock(folder->get(), dir, name);
  if (!lock.ok()) return lock.error();
  auto held = std::make_shared<PipeName>();
  held->lock_ = std::move(*lock);
  held->root_ = std::string(root);
  held->name_ = std::string(name);
  return std::shared_ptr<const PipeName>(std::move(held));
}

Result<PipeListener> PipeListener::Listen(std::string_view root, std::string_view name) {
  auto held = PipeName::Take(root, name);
  if (!held.ok()) return held.error();
  return Listen(std::move(*held));
}

Result<PipeListener> PipeListener::Listen(std::shared_ptr<const PipeName> held) {
  if (held == nullptr) return Error::New("listen on a pipe name that is not held");
  const std::string& name = held->name();
  const std::string dir = PipeDir(held->root());
  const std::string path = PipePath(held->root(), name);
  auto addr = SocketAddress(path);
  if (!addr.ok()) return addr.error();
  auto folder = OpenFolder(dir);
  if (!folder.ok()) return folder.error();

  // Holding the name: whatever sits at the path is a stale socket of a dead server.
  const std::string file(name);
  // bind fails with EADDRINUSE on an existing file, even a dead server's socket. ENOENT is the
  // normal case after a proper Close.
  if (::unlinkat(folder->get(), file.c_str(), 0) != 0 && errno != ENOENT) return Error::Sys(errno, "remove stale " + path);

  ScopedFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return Error::Sys(errno, "create pipe socket");
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
    return Error::Sys(errno, "bind " + path);
  }
  // Gets the name and path after bind has made the file, so an earlier failure has nothing to
  // unlink. The mode is set before listen, so clients are refused until all of them may connect.
  PipeListener l;
  l.name_ = std::move(held);
  l.path_ = path;
  // From here on Close unlinks the socket file if anything fails.
  if (::fchmodat(folder->get(), file.c_str(), kSocketMode, 0) != 0) {
    Error err = Error::Sys(errno, "chmod " + path);
    l.Close();
    return err;
  }
  if (::listen(sock.get(), kBacklog) != 0) {
    Error err = Error::Sys(errno, "listen " + path);
    l.Close();
    return err;
  }
  l.socket_ = std::move(sock);
  return l;
}

Result<PipeListener::Waiter> PipeListener::NewWaiter() const {
  if (!socket_.valid()) return Error::Sys(EBADF, "wait on pipe");
  ScopedFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.valid()) return Error::Sys(errno, "wait on pipe");
  // Exclusive: a client wakes one of the threads waiting, not all of them.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, socket_.get(), &ev) != 0) return Error::Sys(errno, "wait on pipe");
  return Waiter(std::move(epoll));
}

Result<PipeConn> PipeListener::Accept(const Context& ctx, const Waiter* waiter) {
  if (!socket_.valid()) return Error::Sys(EBADF, "accept pipe");
  const int step = static_cast<int>(kPipeWaitStep.count());
  for (;;) {
    if (Error err = ctx.Err()) return err;
    // Tried before each wait, so a wake-up is just a hint: when another thread took the client,
    // EAGAIN sends this one back to wait. SOCK_NONBLOCK is needed because Linux does not pass that
    // mode on to accepted sockets.
    int fd = ::accept4(socket_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return PipeConn(ScopedFd(fd));
    if (errno == EINTR || errno == ECONNABORTED) continue;  // the client left before we took it
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::Sys(errno, "accept pipe");
    if (waiter != nullptr && waiter->epoll_.valid()) {
      epoll_event ev{};
      if (::epoll_wait(waiter->epoll_.get(), &ev, 1, step) < 0 && errno != EINTR) return Error::Sys(errno, "poll pipe");
      continue;
    }
    pollfd p{.fd = socket_.get(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, step) < 0 && errno != EINTR) return Error::Sys(errno, "poll pipe");
  }
}

void PipeListener::Close() {
  // A default or moved-from listener has no name, and must leave alone a path that may now belong
  // to another.
  const bool listening = name_ != nullptr;
  socket_.Reset();
  // Done while the name is still held; later it could remove the socket a new server has just
  // bound.
  if (listening && !path_.empty()) ::unlink(path_.c_str());
  name_.reset();  // the name goes last
}

}  // namespace norvale::platform
