// A hub for tests: records every call it hears, in order, and answers the pipe
// method with a value or error the test chooses. Safe to call from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/json_value.h"
#include "internal/analytics/component.h"

namespace norvale::analytics {

// One mutex covers all the lists and the prepared answer. A call with details adds to its typed
// list and to log_ under the same lock, so the two agree on order even when several threads call.
class RecordingHub final : public Component {
 public:
  // Owns its text, because the string_view arguments need not outlive the call.
  struct AutoAttemptCall {
    std::string trigger;
    store::Intent intent;
  };
  struct EndedCall {
    controller::Session session;
    std::string reason;
    Duration connected{};
  };

  void AutoAttempt(std::string_view trigger, const store::Intent& intent) override {
    std::lock_guard lock(mu_);
    auto_attempts_.push_back({std::string(trigger), intent});
    log_.push_back("auto:" + std::string(trigger));
  }
  void Connected(const controller::Session& session) override {
    std::lock_guard lock(mu_);
    connected_.push_back(session);
    log_.push_back("connected:" + session.trigger);
  }
  void Ended(const controller::Session& session, std::string_view reason, Duration connected) override {
    std::lock_guard lock(mu_);
    ended_.push_back({session, std::string(reason), connected});
    log_.push_back("ended:" + std::string(reason));
  }
  // Keeps the raw request without decoding it and adds nothing to log_. A prepared error wins over
  // a prepared value.
  Result<json::Value> Handle(const Context&, std::string_view params) override {
    std::lock_guard lock(mu_);
    handled_.emplace_back(params);
    if (handle_error_) return handle_error_;
    return handle_result_;
  }
  void UncleanExit(std::string_view cause) override { Note("unclean:" + std::string(cause)); }
  void SetOnline(bool online) override { Note(online ? "online:true" : "online:false"); }
  void TouchChanged() override { Note("touch"); }
  void Suspend() override { Note("suspend"); }
  // Only records the call: the hub goes on recording and answering afterwards.
  Error Close(const Context&) override {
    Note("close");
    return {};
  }
  Error ReportUninstall(const Context&) override {
    Note("uninstall");
    return {};
  }

  // Replaces value and error together, so a call without err also clears an earlier error. The
  // answer stays until the next call and serves every Handle in between.
  void SetHandleAnswer(json::Value result, Error err = {}) {
    std::lock_guard lock(mu_);
    handle_result_ = std::move(result);
    handle_error_ = std::move(err);
  }

  // Returns a copy, like the other getters, so a test can read it while other threads still add
  // calls.
  std::vector<AutoAttemptCall> AutoAttempts() const {
    std::lock_guard lock(mu_);
    return auto_attempts_;
  }
  std::vector<controller::Session> ConnectedSessions() const {
    std::lock_guard lock(mu_);
    return connected_;
  }
  std::vector<EndedCall> EndedSessions() const {
    std::lock_guard lock(mu_);
    return ended_;
  }
  std::vector<std::string> Handled() const {
    std::lock_guard lock(mu_);
    return handled_;
  }
  // Every call in order, as "auto:<trigger>", "connected:<trigger>",
  // "ended:<reason>", "unclean:<cause>", "online:<bool>", "touch", "suspend",
  // "close", "uninstall".
  std::vector<std::string> Log() const {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  // Takes mu_ itself, and std::mutex is not recursive, so it must not be called with the lock
  // held.
  void Note(std::string entry) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(entry));
  }

  // Mutable so that the const getters can lock it.
  mutable std::mutex mu_;
  std::vector<AutoAttemptCall> auto_attempts_;
  std::vector<controller::Session> connected_;
  std::vector<EndedCall> ended_;
  std::vector<std::string> handled_;
  std::vector<std::string> log_;
  // Until SetHandleAnswer is called, Handle succeeds with this default value.
  json::Value handle_result_;
  Error handle_error_;
};

}  // namespace norvale::analytics
