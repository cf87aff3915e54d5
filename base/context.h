// Cancellation with deadlines, in the manner of Go's context: a tree of contexts
// where cancelling a parent cancels its children, each optionally with a deadline
// on its Clock. Every wait in the system takes one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/sync.h"

namespace norvale {

// "context canceled" and "context deadline exceeded".
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

class Context;
using CancelFunc = std::function<void()>;

class Context final : public Waitable {
 public:
  // A context that never ends, on the system clock.
  static Context Background();
  // A context that never ends, on `clock` (which must outlive it).
  static Context Background(Clock& clock);

  Context(const Context&) = default;
  Context& operator=(const Context&) = default;

  // Empty while running; ErrCanceled or ErrDeadlineExceeded once ended.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<SteadyTime> Deadline() const;
  Clock& clock() const;

  // Waits until the context ends.
  void Wait() const;
  // Waits `d` on the context's clock; false when the context ended first.
  bool Sleep(Duration d) const;
  // Calls `fn` once when the context ends (at once, here, if it already has).
  Subscription OnDone(std::function<void()> fn) const;

  bool TryConsume() override { return Done(); }
  Subscription Subscribe(std::function<void()> fn) override { return OnDone(std::move(fn)); }

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
  std::shared_ptr<State> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);

// Cancels its context when destroyed: the usual way to hold a CancelFunc.
class ScopedCancel {
 public:
  explicit ScopedCancel(CancelFunc f) : f_(std::move(f)) {}
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;
  ~ScopedCancel() {
    if (f_) f_();
  }

 private:
  CancelFunc f_;
};

}  // namespace norvale
