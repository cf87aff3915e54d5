// The injectable clock. Everything that waits, times out or stamps a time reads it
// from a Clock, so tests run a 90 s limit in microseconds on the FakeClock without
// sleeping. Wall time (UTC, with the local offset) and steady time move apart on
// the fake, as they can on a real machine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace norvale {

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

using namespace std::chrono_literals;

// A pending callback; Stop cancels it. Destroying a Timer does not stop it.
class Timer {
 public:
  virtual ~Timer() = default;
  // True when the callback had not run and now never will.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Current wall time (UTC).
  virtual WallTime Now() const = 0;
  // Current steady time, for deadlines and intervals.
  virtual SteadyTime Steady() const = 0;
  // Offset of local time from UTC at `t`.
  virtual std::chrono::seconds LocalOffset(WallTime t) const;
  // Runs `fn` once, on a clock thread, after `d` of steady time. A `d` of zero or
  // less runs it as soon as possible (on the fake: at the next Advance).
  // Callbacks must be short and must not block.
  virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;
};

// The process's real clock.
Clock& SystemClock();

// A clock that moves only when told to. Advance fires due callbacks in the
// calling thread, in time order, without holding the clock's lock.
class FakeClock final : public Clock {
 public:
  // Starts at 2026-01-01 00:00:00 UTC wall time and an arbitrary steady time.
  FakeClock();
  explicit FakeClock(WallTime start);

  WallTime Now() const override;
  SteadyTime Steady() const override;
  std::chrono::seconds LocalOffset(WallTime t) const override;
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves wall and steady time by `d`, firing every callback that falls due.
  void Advance(Duration d);
  // Moves wall time only.
  void SetWall(WallTime t);
  void SetLocalOffset(std::chrono::seconds offset);

  // Number of callbacks waiting to fire.
  std::size_t PendingTimers() const;
  // Blocks (in real time, at most `limit`) until at least `n` callbacks are
  // pending: the way a test waits for its subject to park on the clock.
  bool WaitForTimers(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Blocks (in real time, at most `limit`) until a callback due at exactly
  // `due` is pending: the way a test waits for one particular limit to be armed.
  bool WaitForTimerDue(SteadyTime due, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  class FakeTimer;
  struct Entry {
    std::function<void()> fn;
  };
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  WallTime wall_;
  SteadyTime steady_;
  std::chrono::seconds local_offset_{0};
  std::uint64_t next_id_ = 1;
  // (due, id) -> callback
  std::map<std::pair<SteadyTime, std::uint64_t>, Entry> timers_;
  std::shared_ptr<bool> alive_;
};

}  // namespace norvale
