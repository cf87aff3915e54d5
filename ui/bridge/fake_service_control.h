// A scripted service manager for the pipe client's tests: the service's state
// and process, opens that fail with a manager code, a start counter, a start
// that can be held at a gate, and an action the start performs.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "ui/bridge/service_control.h"

namespace norvale::ui::testing {

class FakeServiceControl final : public ServiceControl {
 public:
  Result<ServiceState> QueryStatus(std::uint32_t access) override {
    std::lock_guard lock(mu_);
    accesses_.push_back(access);
    ++queries_;
    if (open_error_) return open_error_;
    return ServiceState{.state = state_, .process_id = pid_};
  }

  Error Start(std::uint32_t access) override {
    std::function<void()> action;
    {
      std::unique_lock lock(mu_);
      accesses_.push_back(access);
      if (open_error_) return open_error_;
      ++starts_;
      ++entered_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !gated_; });
      if (start_error_) return start_error_;
      if (state_ == kServiceStopped) state_ = kServiceStartPending;
      action = on_start_;
    }
    if (action) action();
    return {};
  }

  void Set(std::uint32_t state, std::int64_t pid) {
    std::lock_guard lock(mu_);
    state_ = state;
    pid_ = pid;
  }
  void FailOpens(Error err) {
    std::lock_guard lock(mu_);
    open_error_ = std::move(err);
  }
  // The start fails (and leaves the state alone), as for a disabled service.
  void FailStarts(Error err) {
    std::lock_guard lock(mu_);
    start_error_ = std::move(err);
  }
  void OnStart(std::function<void()> action) {
    std::lock_guard lock(mu_);
    on_start_ = std::move(action);
  }
  void Gate(bool closed) {
    std::lock_guard lock(mu_);
    gated_ = closed;
    changed_.notify_all();
  }
  // Waits (in real time) until `n` starts have begun.
  bool WaitForStarts(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
  }

  int starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }
  int queries() const {
    std::lock_guard lock(mu_);
    return queries_;
  }
  std::vector<std::uint32_t> accesses() const {
    std::lock_guard lock(mu_);
    return accesses_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::uint32_t state_ = kServiceStopped;
  std::int64_t pid_ = 0;
  Error open_error_;
  Error start_error_;
  std::function<void()> on_start_;
  bool gated_ = false;
  int starts_ = 0;
  int entered_ = 0;
  int queries_ = 0;
  std::vector<std::uint32_t> accesses_;
};

}  // namespace norvale::ui::testing
