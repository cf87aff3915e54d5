// Test doubles of the controller's neighbours: a store that records saves and
// fails on demand, and engines whose attempts the test drives one by one
// (report progress, finish with a result) or that fail at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "internal/service/controller/engine.h"
#include "internal/service/controller/state_store.h"

namespace norvale::controller::testing {

inline constexpr auto kSyncLimit = std::chrono::seconds(10);

// Waits (in real time, bounded) until `pred` holds: for states the subject
// reaches without any other observable step. Never a timed assertion: the
// limit only keeps a broken test from hanging.
template <typename Pred>
bool Eventually(Pred pred) {
  const auto limit = std::chrono::steady_clock::now() + kSyncLimit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

class FakeStore final : public Store {
 public:
  Error Save(const store::Persistent& state) override {
    std::lock_guard lock(mu_);
    Error err;
    if (!failures_.empty()) {
      err = failures_.front();
      failures_.pop_front();
    }
    attempts_.push_back(state);
    if (!err) saved_.push_back(state);
    return err;
  }
  // The next saves fail with these errors, in order (an empty error succeeds).
  void FailNext(std::vector<Error> errs) {
    std::lock_guard lock(mu_);
    failures_.insert(failures_.end(), errs.begin(), errs.end());
  }
  std::vector<store::Persistent> Saved() const {
    std::lock_guard lock(mu_);
    return saved_;
  }
  std::size_t Attempts() const {
    std::lock_guard lock(mu_);
    return attempts_.size();
  }

 private:
  mutable std::mutex mu_;
  std::deque<Error> failures_;
  std::vector<store::Persistent> attempts_;
  std::vector<store::Persistent> saved_;
};

// One call of Run, driven by the test.
class Attempt {
 public:
  Attempt(Context ctx, ProgressFunc report, store::Intent intent)
      : ctx(std::move(ctx)), intent(std::move(intent)), report_(std::move(report)) {}
  void Report(const Update& u) const { report_(u); }
  void Finish(Error result = {}) {
    {
      std::lock_guard lock(mu_);
      result_ = std::move(result);
    }
    finished_.Set();
  }
  // Waits until finished or, unless `ignore_cancel`, cancelled; the
  // cancellation's error in the latter case.
  Error Wait(bool ignore_cancel) {
    if (!finished_.Wait(ignore_cancel ? Context::Background() : ctx)) return ctx.Err();
    std::lock_guard lock(mu_);
    return result_;
  }
  const ProgressFunc& report() const { return report_; }

  const Context ctx;
  const store::Intent intent;

 private:
  ProgressFunc report_;
  std::mutex mu_;
  Error result_;
  Event finished_;
};

// An engine with only Run. With an immediate result set, every attempt
// returns it at once; otherwise each waits for the test to finish it.
class ScriptedEngine : public Engine {
 public:
  Error Run(const Context& ctx, const store::Intent& intent, const store::Settings&,
            const ProgressFunc& report) override {
    auto a = std::make_shared<Attempt>(ctx, report, intent);
    std::optional<Error> immediate;
    bool ignore_cancel = false;
    {
      std::lock_guard lock(mu_);
      attempts_.push_back(a);
      immediate = immediate_;
      ignore_cancel = ignore_cancel_;
      cv_.notify_all();
    }
    if (immediate) return *immediate;
    return a->Wait(ignore_cancel);
  }

  void FailAtOnce(Error err) {
    std::lock_guard lock(mu_);
    immediate_ = std::move(err);
  }
  // Attempts run on after their cancellation until the test finishes them.
  void IgnoreCancel() {
    std::lock_guard lock(mu_);
    ignore_cancel_ = true;
  }
  void DriveAttempts() {
    std::lock_guard lock(mu_);
    immediate_.reset();
  }
  // The `n`th attempt (from 1), once it has started; null past the limit or
  // after StopWaiting.
  std::shared_ptr<Attempt> WaitAttempt(std::size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kSyncLimit, [&] { return attempts_.size() >= n || stopped_; })) return nullptr;
    return attempts_.size() >= n ? attempts_[n - 1] : nullptr;
  }
  // Ends every wait for an attempt that has not started.
  void StopWaiting() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  std::size_t Attempts() const {
    std::lock_guard lock(mu_);
    return attempts_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Attempt>> attempts_;
  std::optional<Error> immediate_;
  bool stopped_ = false;
  bool ignore_cancel_ = false;
};

// An engine that also applies the protection policy and the disconnected state.
class PolicyEngine : public ScriptedEngine, public Preparer, public Idler {
 public:
  Error Prepare(const store::Persistent& state) override {
    std::lock_guard lock(mu_);
    prepared_.push_back(state);
    if (prepare_failures_.empty()) return {};
    Error err = prepare_failures_.front();
    prepare_failures_.pop_front();
    return err;
  }
  Error Idle() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = std::exchange(idle_hook_, nullptr);
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    ++idles_;
    if (idle_failures_.empty()) return {};
    Error err = idle_failures_.front();
    idle_failures_.pop_front();
    return err;
  }
  void FailPrepare(std::vector<Error> errs) {
    std::lock_guard lock(mu_);
    prepare_failures_.insert(prepare_failures_.end(), errs.begin(), errs.end());
  }
  // Runs once inside the next Idle call (without the controller's lock).
  void OnNextIdle(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    idle_hook_ = std::move(hook);
  }
  void FailIdle(std::vector<Error> errs) {
    std::lock_guard lock(mu_);
    idle_failures_.insert(idle_failures_.end(), errs.begin(), errs.end());
  }
  std::vector<store::Persistent> Prepared() const {
    std::lock_guard lock(mu_);
    return prepared_;
  }
  int Idles() const {
    std::lock_guard lock(mu_);
    return idles_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<store::Persistent> prepared_;
  std::deque<Error> prepare_failures_;
  std::deque<Error> idle_failures_;
  std::function<void()> idle_hook_;
  int idles_ = 0;
};

// A policy engine that also repairs the network at start; Recover fails with
// the queued errors, then succeeds.
class RecoveringEngine final : public PolicyEngine, public Recoverer {
 public:
  Error Recover(const Context&) override {
    std::lock_guard lock(mu_);
    ++recovers_;
    if (failures_.empty()) return {};
    Error err = failures_.front();
    failures_.pop_front();
    return err;
  }
  void FailRecover(std::vector<Error> errs) {
    std::lock_guard lock(mu_);
    failures_.insert(failures_.end(), errs.begin(), errs.end());
  }
  int Recovers() const {
    std::lock_guard lock(mu_);
    return recovers_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<Error> failures_;
  int recovers_ = 0;
};

}  // namespace norvale::controller::testing
