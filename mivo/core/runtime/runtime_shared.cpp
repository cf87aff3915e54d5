#include "mivo/core/runtime/runtime_shared.h"

#include <algorithm>

namespace mivo {
namespace {

// The link from a clock's timer back to one wait; the waiter detaches it
// before it returns, so a late timer touches nothing.
struct Alarm {
  std::mutex lock;
  std::condition_variable* condition = nullptr;
  std::mutex* condition_lock = nullptr;
};

}  // namespace

bool wait_on_clock(norvale::Clock* clock, std::condition_variable& condition, std::unique_lock<std::mutex>& held,
                   std::chrono::nanoseconds timeout, const std::function<bool()>& done) {
  timeout = std::max(timeout, std::chrono::nanoseconds(0));
  if (clock == nullptr) {
    const auto now = std::chrono::steady_clock::now();
    const auto deadline = timeout >= std::chrono::steady_clock::time_point::max() - now
                              ? std::chrono::steady_clock::time_point::max()
                              : now + timeout;
    return condition.wait_until(held, deadline, done);
  }
  if (done()) return true;
  const norvale::SteadyTime deadline = clock->Steady() + timeout;
  if (clock->Steady() >= deadline) return false;
  auto alarm = std::make_shared<Alarm>();
  alarm->condition = &condition;
  alarm->condition_lock = held.mutex();
  std::unique_ptr<norvale::Timer> timer = clock->AfterFunc(deadline - clock->Steady(), [alarm] {
    std::lock_guard lock(alarm->lock);
    if (alarm->condition == nullptr) return;
    // Under the condition's own mutex, so the waiter cannot miss it between
    // its test and its wait.
    { std::lock_guard target(*alarm->condition_lock); }
    alarm->condition->notify_all();
  });
  condition.wait(held, [&] { return done() || clock->Steady() >= deadline; });
  held.unlock();
  timer->Stop();
  {
    std::lock_guard lock(alarm->lock);
    alarm->condition = nullptr;
  }
  held.lock();
  return done();
}

void RuntimeShared::wake_worker(std::unique_lock<std::mutex>& held) {
  state.wake = true;
  held.unlock();
  wake_condition.notify_all();
}

void RuntimeShared::notify_change(ChangeKind kind) {
  std::lock_guard lock(notifier_lock_);
  if (notifier_) notifier_->notify(kind);
}

void RuntimeShared::clear_change_notifier() {
  std::unique_ptr<ChangeNotifier> removed;
  {
    std::lock_guard lock(notifier_lock_);
    removed = std::move(notifier_);
    removed.reset();
  }
}

}  // namespace mivo
