#include "base/clock.h"

#include <ctime>
#include <thread>

#include "base/saturating.h"

namespace norvale {

std::chrono::seconds Clock::LocalOffset(WallTime t) const {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return std::chrono::seconds(tm.tm_gmtoff);
}

namespace {

// One thread serves every real timer of the process. It is never destroyed, so
// callbacks scheduled near exit cannot race a static destructor.
class TimerThread {
 public:
  static TimerThread& Get() {
    static TimerThread* t = new TimerThread();
    return *t;
  }

  std::uint64_t Add(SteadyTime due, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    std::uint64_t id = next_id_++;
    timers_.emplace(std::make_pair(due, id), std::move(fn));
    index_.emplace(id, due);
    // The thread wakes by itself at wake_at_ (and looks at every timer then),
    // so only a timer due before that needs to wake it; a removed timer leaves
    // it sleeping until its old due time. Frequent short-lived timers (request
    // limits that are cancelled long before they fire) then cost no wake-up.
    if (due < wake_at_) cv_.notify_one();
    return id;
  }

  bool Remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    timers_.erase(std::make_pair(it->second, id));
    index_.erase(it);
    return true;
  }

 private:
  TimerThread() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        wake_at_ = SteadyTime::max();
        cv_.wait(lock);
        wake_at_ = SteadyTime::min();
        continue;
      }
      auto first = timers_.begin();
      SteadyTime due = first->first.first;
      if (std::chrono::steady_clock::now() < due) {
        wake_at_ = due;
        cv_.wait_until(lock, due);
        wake_at_ = SteadyTime::min();
        continue;
      }
      auto fn = std::move(first->second);
      index_.erase(first->first.second);
      timers_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_id_ = 1;
  // When the thread wakes by itself: max while it waits with no timer, min
  // while it is not waiting (it looks at the timers before it waits again).
  SteadyTime wake_at_ = SteadyTime::min();
  std::map<std::pair<SteadyTime, std::uint64_t>, std::function<void()>> timers_;
  std::map<std::uint64_t, SteadyTime> index_;
};

class RealTimer final : public Timer {
 public:
  explicit RealTimer(std::uint64_t id) : id_(id) {}
  bool Stop() override { return TimerThread::Get().Remove(id_); }

 private:
  std::uint64_t id_;
};

class RealClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    auto due = SatAdd(SteadyTime(std::chrono::steady_clock::now()), std::max(d, Duration::zero()));
    return std::make_unique<RealTimer>(TimerThread::Get().Add(due, std::move(fn)));
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock* c = new RealClock();
  return *c;
}

class FakeClock::FakeTimer final : public Timer {
 public:
  FakeTimer(FakeClock* clock, std::weak_ptr<bool> alive, SteadyTime due, std::uint64_t id)
      : clock_(clock), alive_(std::move(alive)), due_(due), id_(id) {}
  bool Stop() override {
    if (alive_.expired()) return false;
    std::lock_guard lock(clock_->mu_);
    bool erased = clock_->timers_.erase(std::make_pair(due_, id_)) > 0;
    if (erased) clock_->changed_.notify_all();
    return erased;
  }

 private:
  FakeClock* clock_;
  std::weak_ptr<bool> alive_;
  SteadyTime due_;
  std::uint64_t id_;
};

FakeClock::FakeClock() : FakeClock(WallTime(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1))) {}

FakeClock::FakeClock(WallTime start)
    : wall_(start), steady_(SteadyTime(std::chrono::hours(1000))), alive_(std::make_shared<bool>(true)) {}

WallTime FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

SteadyTime FakeClock::Steady() const {
  std::lock_guard lock(mu_);
  return steady_;
}

std::chrono::seconds FakeClock::LocalOffset(WallTime) const {
  std::lock_guard lock(mu_);
  return local_offset_;
}

std::unique_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  SteadyTime due = SatAdd(steady_, std::max(d, Duration::zero()));
  std::uint64_t id = next_id_++;
  timers_.emplace(std::make_pair(due, id), Entry{std::move(fn)});
  changed_.notify_all();
  return std::make_unique<FakeTimer>(this, alive_, due, id);
}

void FakeClock::Advance(Duration d) {
  SteadyTime target;
  {
    std::lock_guard lock(mu_);
    target = SatAdd(steady_, std::max(d, Duration::zero()));
  }
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      auto first = timers_.begin();
      if (first == timers_.end() || first->first.first > target) {
        wall_ = SatAdd(wall_, WallTime::duration(target - steady_));
        steady_ = target;
        changed_.notify_all();
        return;
      }
      // Time moves to the callback's due time before it runs, as on a real clock.
      SteadyTime due = std::max(first->first.first, steady_);
      wall_ = SatAdd(wall_, WallTime::duration(due - steady_));
      steady_ = due;
      fn = std::move(first->second.fn);
      timers_.erase(first);
      changed_.notify_all();
    }
    fn();
  }
}

void FakeClock::SetWall(WallTime t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

void FakeClock::SetLocalOffset(std::chrono::seconds offset) {
  std::lock_guard lock(mu_);
  local_offset_ = offset;
}

std::size_t FakeClock::PendingTimers() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

bool FakeClock::WaitForTimers(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return timers_.size() >= n; });
}

bool FakeClock::WaitForTimerDue(SteadyTime due, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] {
    auto it = timers_.lower_bound({due, 0});
    return it != timers_.end() && it->first.first == due;
  });
}

}  // namespace norvale
