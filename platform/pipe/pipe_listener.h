// The server end of the service's pipe: a Unix-domain socket at
// <root>/pipe/<name> that holds the name for as long as it lives.
//
// The name guard is an exclusive flock on "<name>.lock" beside the socket, taken
// before the socket path is touched; only the holder unlinks a stale socket left
// by a killed server, so a second server fails at once and never shares or
// steals the name. The folder must be ours, not a symlink and 0755; the lock
// file is 0600 and the socket 0666, so interactive users can connect but can
// neither create anything in the folder nor take the lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "platform/pipe/pipe_conn.h"
#include "platform/pipe/scoped_fd.h"

namespace norvale::platform {

// The error a second server gets while another holds the name.
extern const Error ErrPipeNameInUse;

// A pipe name held: the name guard on its own, so a process can take the name
// before it does anything else and listen on it later. The name is released
// when the last holder lets go.
class PipeName {
 public:
  // Takes `name` under the platform root `root`. Fails with ErrPipeNameInUse
  // (wrapped) when another server holds it.
  static Result<std::shared_ptr<const PipeName>> Take(std::string_view root, std::string_view name);

  const std::string& root() const { return root_; }
  const std::string& name() const { return name_; }

 private:
  ScopedFd lock_;
  std::string root_;
  std::string name_;
};

class PipeListener {
 public:
  PipeListener() = default;
  PipeListener(PipeListener&&) noexcept = default;
  PipeListener& operator=(PipeListener&& o) noexcept {
    if (this != &o) {
      Close();
      name_ = std::move(o.name_);
      socket_ = std::move(o.socket_);
      path_ = std::move(o.path_);
    }
    return *this;
  }
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;
  ~PipeListener() { Close(); }

  // Takes the name and starts listening. Fails with ErrPipeNameInUse (wrapped)
  // when another server holds it.
  static Result<PipeListener> Listen(std::string_view root, std::string_view name);
  // Starts listening on a name already held; the listener keeps a share of it.
  static Result<PipeListener> Listen(std::shared_ptr<const PipeName> held);

  // A waiting place of its own for one of several threads that accept on this
  // listener at once: a new client wakes one idle waiter, not every one.
  class Waiter {
   public:
    Waiter() = default;

   private:
    friend class PipeListener;
    explicit Waiter(ScopedFd fd) : epoll_(std::move(fd)) {}
    ScopedFd epoll_;
  };
  Result<Waiter> NewWaiter() const;

  // Waits for the next client, in 100 ms steps that look at the context (on
  // `waiter` when given). A client that left before it was accepted is
  // skipped. Fails with the context's error when it ends first, or with the
  // system's error when accepting fails.
  Result<PipeConn> Accept(const Context& ctx, const Waiter* waiter = nullptr);

  // Stops listening, unlinks the socket, then lets go of the name (released
  // once no other holder keeps it). Idempotent.
  void Close();

  const std::string& path() const { return path_; }

 private:
  std::shared_ptr<const PipeName> name_;
  ScopedFd socket_;
  std::string path_;
};

}  // namespace norvale::platform
