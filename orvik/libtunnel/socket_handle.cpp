/*
 * Ties a socket's descriptor to a count of its users, guarded by one mutex. Enter counts the
 * caller in, and each successful Enter needs one Leave. Close shuts the socket down, and either it
 * or the last Leave then closes the number.
 */
#include "orvik/libtunnel/socket_handle.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace norvale::orvik::libtunnel {

SocketHandle::~SocketHandle() {
  std::lock_guard lock(mu_);
  closed_ = true;
  (void)ReleaseLocked();
}

int SocketHandle::Enter() {
  std::lock_guard lock(mu_);
  if (closed_ || fd_ < 0) return -1;
  ++users_;
  return fd_;
}

void SocketHandle::Leave() {
  std::lock_guard lock(mu_);
  if (users_ > 0) --users_;
  if (closed_ && users_ == 0) (void)ReleaseLocked();
}

Error SocketHandle::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  Error err;
  // An unconnected datagram socket answers ENOTCONN but is shut down and its
  // waiters woken all the same.
  if (fd_ >= 0 && ::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN && errno != ENOTSOCK) {
    err = Error::Sys(errno, "shutdown");
  }
  if (users_ == 0) {
    if (Error e = ReleaseLocked(); e && !err) err = e;
  }
  return err;
}

bool SocketHandle::released() const {
  std::lock_guard lock(mu_);
  return released_;
}

Error SocketHandle::ReleaseLocked() {
  if (released_ || fd_ < 0) return {};
  // Set before the close, so that a failed one is not retried on a number that may already be
  // reused.
  released_ = true;
  if (::close(fd_) != 0) return Error::Sys(errno, "close");
  return {};
}

}  // namespace norvale::orvik::libtunnel
