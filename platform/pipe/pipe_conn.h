// One connected end of the service's pipe: the stand-in for a named-pipe
// instance on a Unix-domain stream socket. Reads and writes wait on the socket in
// 100 ms steps and look at the caller's context between steps, so a stopping
// service or an expired request limit is noticed within 100 ms and no thread is
// ever left blocked on a descriptor.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <sys/types.h>

#include "base/context.h"
#include "base/result.h"
#include "platform/pipe/scoped_fd.h"

namespace norvale::platform {

// The step in which every pipe wait looks at its context again.
inline constexpr std::chrono::milliseconds kPipeWaitStep{100};

class PipeConn {
 public:
  PipeConn() = default;
  // Takes a connected, non-blocking stream socket.
  explicit PipeConn(ScopedFd fd) : fd_(std::move(fd)) {}

  bool valid() const { return fd_.valid(); }

  // One read of at most out.size() bytes; 0 means the peer has finished sending.
  // Fails with the context's error when it ends first.
  Result<std::size_t> Read(const Context& ctx, std::span<char> out);
  // One write of at most data.size() bytes (never raises SIGPIPE); returns how
  // many went. Fails with the context's error when it ends first.
  Result<std::size_t> Write(const Context& ctx, std::span<const char> data);

  // The process at the other end, as the kernel recorded it when that end
  // connected or started listening (SO_PEERCRED).
  Result<pid_t> PeerPid() const;

  void Close() { fd_.Reset(); }
  int fd() const { return fd_.get(); }

 private:
  // Waits until the socket is ready for `events`; fails with the context's error.
  Error Await(const Context& ctx, short events);
  ScopedFd fd_;
};

// Connects to the pipe `name` under the platform root `root`. Does not wait for
// the server: a missing pipe fails at once (not-exist), and so does a full
// listen backlog.
Result<PipeConn> DialPipe(std::string_view root, std::string_view name);

}  // namespace norvale::platform
