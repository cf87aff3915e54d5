/*
 * Implements blocking waits on top of listener callbacks. Raising a source sets its atomic flag
 * and then runs its listeners; WaitAny subscribes a shared wake-up to the sources and the context,
 * then alternates between checking them and sleeping. The single-source waits all go through it.
 */
#include "base/sync.h"

#include "base/context.h"

namespace norvale {

std::uint64_t ListenerList::Add(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  std::uint64_t id = next_++;
  fns_.emplace_back(id, std::make_shared<std::function<void()>>(std::move(fn)));
  return id;
}

void ListenerList::Remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(fns_, [id](const auto& p) { return p.first == id; });
}

void ListenerList::NotifyAll() {
  // Sharing ownership keeps each function alive while it runs, even if it is removed meanwhile. A
  // listener removed after this copy can therefore still be called once.
  std::vector<std::shared_ptr<std::function<void()>>> copy;
  {
    std::lock_guard lock(mu_);
    copy.reserve(fns_.size());
    for (auto& [id, fn] : fns_) copy.push_back(fn);
  }
  for (auto& fn : copy) (*fn)();
}

void Subscription::Reset() {
  if (id_ == 0) return;
  if (auto list = list_.lock()) list->Remove(id_);
  id_ = 0;
  list_.reset();
}

void Event::Set() {
  if (set_.exchange(true, std::memory_order_acq_rel)) return;
  listeners_->NotifyAll();
}

Subscription Event::Subscribe(std::function<void()> fn) {
  return Subscription(listeners_, listeners_->Add(std::move(fn)));
}

bool Event::Wait(const Context& ctx) { return WaitAny(ctx, {this}) == 0; }

bool Event::WaitFor(Clock& clock, Duration limit) {
  if (IsSet()) return true;
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), limit);
  ScopedCancel guard(cancel);
  return Wait(ctx);
}

void Signal::Raise() {
  // The flag is stored before notifying, so a woken waiter that checks again finds the raise.
  pending_.store(true, std::memory_order_release);
  listeners_->NotifyAll();
}

Subscription Signal::Subscribe(std::function<void()> fn) {
  return Subscription(listeners_, listeners_->Add(std::move(fn)));
}

bool Signal::Wait(const Context& ctx) { return WaitAny(ctx, {this}) == 0; }

namespace {
struct Wakeup {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  void Wake() {
    std::lock_guard lock(mu);
    woken = true;
    cv.notify_all();
  }
};
}  // namespace

int WaitAny(const Context& ctx, std::span<Waitable* const> sources) {
  // Held by the callbacks too, since a late one may run after WaitAny has returned.
  auto wake = std::make_shared<Wakeup>();
  std::vector<Subscription> subs;
  subs.reserve(sources.size() + 1);
  // Subscribing comes before the first check: a raise in between is then either seen by the check
  // or recorded in `woken`.
  for (Waitable* s : sources) subs.push_back(s->Subscribe([wake] { wake->Wake(); }));
  subs.push_back(ctx.OnDone([wake] { wake->Wake(); }));
  for (;;) {
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (sources[i]->TryConsume()) return static_cast<int>(i);
    }
    // Checked after the sources, so a ready source wins over an ended context.
    if (ctx.Done()) return -1;
    std::unique_lock lock(wake->mu);
    wake->cv.wait(lock, [&] { return wake->woken; });
    wake->woken = false;
  }
}

}  // namespace norvale
