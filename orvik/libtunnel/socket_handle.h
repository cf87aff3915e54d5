// One owning handle for a descriptor that other threads may be using: closing
// shuts the socket down (waking whatever waits on it) at once, and releases
// the descriptor number only once the last user has left, so that a number is
// never closed under a thread that is about to use it (and might then find it
// reused). Closing twice is harmless.
#pragma once

#include <mutex>

#include "base/error.h"

namespace norvale::orvik::libtunnel {

class SocketHandle {
 public:
  explicit SocketHandle(int fd) : fd_(fd) {}
  ~SocketHandle();
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;

  // Registers a user and gives the descriptor, or -1 once closed.
  int Enter();
  void Leave();

  // Shuts the socket down and releases the number once no user is left.
  Error Close();

  // The number while it is still held (released or not), for tests.
  int fd() const { return fd_; }
  bool released() const;

 private:
  Error ReleaseLocked();

  const int fd_;
  mutable std::mutex mu_;
  int users_ = 0;
  bool closed_ = false;
  bool released_ = false;
};

}  // namespace norvale::orvik::libtunnel
