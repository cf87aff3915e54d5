// The management connection's socket: a non-blocking TCP connection to the
// program's management port whose waits (connect, write deadlines) run on the
// context's clock, and whose reader can be woken by Close, since closing a
// descriptor wakes nobody blocked on it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace norvale::vpn::openvpn {

class ManagementConn {
 public:
  // Connects to 127.0.0.1:`port`, waiting at most `limit` on the context's clock.
  static Result<std::shared_ptr<ManagementConn>> Dial(const Context& ctx, int port, Duration limit);
  ~ManagementConn();
  ManagementConn(const ManagementConn&) = delete;
  ManagementConn& operator=(const ManagementConn&) = delete;

  // Writes `data` whole before `limit` passes on `clock`.
  Error Write(Clock& clock, std::string_view data, Duration limit);
  // Reads what is there, waiting for data, the end of the stream or Close.
  // Returns 0 at the end of the stream.
  Result<std::size_t> Read(char* buf, std::size_t size);
  // Ends our sending side (the peer reads to the end of the stream) and wakes
  // the reader, which reads no more; the descriptor is released when the last
  // user leaves.
  void Close();
  bool Closed() const { return closed_.load(); }

  int fd() const { return fd_; }

 private:
  ManagementConn() = default;
  int fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> closed_{false};
};

// Waits until `fd` reports one of `events`, `limit` passes on the context's
// clock, or the context ends: 1, 0 or -1.
int WaitFd(const Context& ctx, int fd, short events, Duration limit);

}  // namespace norvale::vpn::openvpn
