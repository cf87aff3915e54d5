// Wake-up primitives for long-lived tasks: a closed-once Event, a one-slot Signal
// (a raise while one is pending is dropped) and WaitAny, which waits on several of
// them and a Context at once, the way a service loop waits on its events.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace norvale {

class Context;

// Listeners of one source. Shared so that a Subscription may outlive its source.
class ListenerList {
 public:
  std::uint64_t Add(std::function<void()> fn);
  void Remove(std::uint64_t id);
  // Calls every listener, outside the list's lock.
  void NotifyAll();

 private:
  std::mutex mu_;
  std::uint64_t next_ = 1;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<std::function<void()>>>> fns_;
};

// Removes its listener when destroyed.
class Subscription {
 public:
  Subscription() = default;
  Subscription(std::weak_ptr<ListenerList> list, std::uint64_t id) : list_(std::move(list)), id_(id) {}
  Subscription(Subscription&& o) noexcept : list_(std::move(o.list_)), id_(std::exchange(o.id_, 0)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      Reset();
      list_ = std::move(o.list_);
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<ListenerList> list_;
  std::uint64_t id_ = 0;
};

// Something WaitAny can wait on.
class Waitable {
 public:
  virtual ~Waitable() = default;
  // True when ready; a Signal consumes its pending raise here.
  virtual bool TryConsume() = 0;
  // Calls `fn` (on any thread) whenever the source may have become ready.
  virtual Subscription Subscribe(std::function<void()> fn) = 0;
};

// Closed once, stays closed.
class Event final : public Waitable {
 public:
  Event() : listeners_(std::make_shared<ListenerList>()) {}
  void Set();
  bool IsSet() const { return set_.load(std::memory_order_acquire); }
  // Waits until set; false when the context ended first.
  bool Wait(const Context& ctx);
  // Waits until set or `limit` passes on `clock`; false on the limit.
  bool WaitFor(Clock& clock, Duration limit);

  bool TryConsume() override { return IsSet(); }
  Subscription Subscribe(std::function<void()> fn) override;

 private:
  std::atomic<bool> set_{false};
  std::shared_ptr<ListenerList> listeners_;
};

// One pending slot: Raise while pending is dropped; a wait takes the raise.
class Signal final : public Waitable {
 public:
  Signal() : listeners_(std::make_shared<ListenerList>()) {}
  void Raise();
  bool Pending() const { return pending_.load(std::memory_order_acquire); }
  // Waits for a raise and takes it; false when the context ended first.
  bool Wait(const Context& ctx);

  bool TryConsume() override { return pending_.exchange(false, std::memory_order_acq_rel); }
  Subscription Subscribe(std::function<void()> fn) override;

 private:
  std::atomic<bool> pending_{false};
  std::shared_ptr<ListenerList> listeners_;
};

// Waits until one of `sources` is ready (taking it) and returns its index, or -1
// when `ctx` ended first. Earlier sources win when several are ready.
int WaitAny(const Context& ctx, std::span<Waitable* const> sources);
inline int WaitAny(const Context& ctx, std::initializer_list<Waitable*> sources) {
  return WaitAny(ctx, std::span<Waitable* const>(sources.begin(), sources.size()));
}

}  // namespace norvale
