// The service side of the service manager: how a program finds out that the
// manager started it, and the dispatcher that runs its handler, carries the
// manager's control requests to it and its status reports back.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/sync.h"
#include "platform/scm/records.h"

namespace norvale::platform::scm {

// True when descriptor 3 is a control channel whose other end is the parent
// process running as root: the manager started this process as a service.
Result<bool> IsWindowsService();

// A control request from the manager.
struct ChangeRequest {
  std::uint32_t control = 0;
  std::uint32_t event_type = 0;
  ServiceStatus current_status;
};

// The control requests, in arrival order; a Waitable for WaitAny.
class ChangeRequests final : public Waitable {
 public:
  void Push(ChangeRequest r);
  // The next request, if any.
  bool Pop(ChangeRequest& out);
  bool TryConsume() override { return signal_.TryConsume(); }
  Subscription Subscribe(std::function<void()> fn) override { return signal_.Subscribe(std::move(fn)); }
  // Raises the signal again while requests remain (after a Pop that left some).
  void Rearm();

 private:
  std::mutex mu_;
  std::deque<ChangeRequest> queue_;
  Signal signal_;
};

// Where a handler reports its status.
class StatusSink {
 public:
  virtual ~StatusSink() = default;
  virtual void Report(const ServiceStatus& status) = 0;
};

// The result of a handler: a clean stop (false, 0) or a service-specific code.
struct ExitStatus {
  bool service_specific = false;
  std::uint32_t code = 0;
  bool operator==(const ExitStatus&) const = default;
};

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  virtual ExitStatus Execute(const std::vector<std::string>& args, ChangeRequests& requests, StatusSink& status) = 0;
};

// Runs `handler` for the service `name` on the control channel; returns once
// the handler has returned and the stopped status (with its exit status) has
// been reported.
Error RunServiceDispatcher(std::string_view name, ServiceHandler& handler);

}  // namespace norvale::platform::scm
