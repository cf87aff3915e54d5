// A stand-in for the service's pipe server, for tests of the pipe's clients:
// listens on <root>/pipe/Norvale.Service.v1 and plays one script per accepted
// connection (a reply with optional bytes after its line feed, bytes without
// a line feed then close, a stall until released, a close at once), recording
// what each connection received. The listening end can be made by a child
// process, so the peer credentials name a process other than the test's, and
// the backlog can be left full by not accepting.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/pipe/scoped_fd.h"

namespace norvale::testing {

class ServicePipeFixture {
 public:
  struct Script {
    enum class Kind { kReply, kNoLineFeedThenClose, kStall, kClose };
    Kind kind = Kind::kReply;
    // kReply: sent, then a line feed, then `after`. kNoLineFeedThenClose: sent.
    std::string reply;
    std::string after;
  };
  struct Options {
    // A child process calls listen(), so SO_PEERCRED names it, not the test.
    bool foreign_pid = false;
    int backlog = 64;
    // False: connections stay in the backlog until StartAccepting.
    bool accept = true;
  };

  ServicePipeFixture(std::string root, Options options);
  explicit ServicePipeFixture(std::string root) : ServicePipeFixture(std::move(root), Options{}) {}
  ~ServicePipeFixture();
  ServicePipeFixture(const ServicePipeFixture&) = delete;
  ServicePipeFixture& operator=(const ServicePipeFixture&) = delete;

  // Creates the socket and starts listening (and accepting, unless told not to).
  Error Listen();
  void StartAccepting();
  // Scripts for the next connections, in order; without one a connection gets
  // the reply "ok".
  void Push(Script script);
  // Ends every stalled connection (closing it).
  void ReleaseStalled();

  // The process the clients' peer credentials name.
  pid_t server_pid() const { return server_pid_; }
  // What each accepted connection received (up to its line feed or its end), in
  // the order the connections ended reading.
  std::vector<std::string> Received() const;
  int accepted() const { return accepted_.load(); }

 private:
  void AcceptLoop();
  void Serve(platform::ScopedFd conn, Script script);
  bool WaitReady(int fd, short events) const;

  std::string root_;
  Options options_;
  std::string path_;
  platform::ScopedFd listener_;
  platform::ScopedFd stop_;
  platform::ScopedFd release_;
  pid_t server_pid_ = 0;
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::deque<Script> scripts_;
  std::vector<std::string> received_;
  std::condition_variable served_;
  int serving_ = 0;  // detached connection threads still running
  std::thread acceptor_;
};

}  // namespace norvale::testing
