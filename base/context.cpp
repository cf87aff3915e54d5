/*
 * Builds contexts as handles on a shared state that ends once, with the first reason given to it.
 * A child listens to its parent and copies the parent's reason when it ends; a deadline adds a
 * clock timer that ends the state in the same way. Callbacks hold weak references, so a pending
 * timer or a listener does not keep a context alive. Waits and sleeps go through WaitAny, with the
 * context itself as one of the things that can end them.
 */
#include "base/context.h"

#include "base/saturating.h"

namespace norvale {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

// mu guards err, deadline, parent_sub and timer. The clock is set before the state is shared and
// is read without the lock.
struct Context::State {
  Clock* clock = nullptr;
  std::mutex mu;
  Error err;
  std::optional<SteadyTime> deadline;
  std::shared_ptr<ListenerList> listeners = std::make_shared<ListenerList>();
  Subscription parent_sub;
  std::unique_ptr<Timer> timer;

  // The first call wins; later ones return without notifying again. Listeners run after mu is
  // released because a child's listener locks this same mutex to read err, and would deadlock
  // otherwise. Setting err first also lets a listener that registers late see the end through
  // Done().
  void Cancel(const Error& why) {
    Subscription parent;
    std::unique_ptr<Timer> t;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      parent = std::move(parent_sub);
      t = std::move(timer);
    }
    if (t) t->Stop();
    listeners->NotifyAll();
  }
};

Context Context::Background() { return Background(SystemClock()); }

Context Context::Background(Clock& clock) {
  auto s = std::make_shared<State>();
  s->clock = &clock;
  return Context(std::move(s));
}

Error Context::Err() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::optional<SteadyTime> Context::Deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

Clock& Context::clock() const { return *s_->clock; }

void Context::Wait() const {
  // The copy holds a share of the state for the whole wait.
  Context self = *this;
  WaitAny(self, std::span<Waitable* const>());
}

// An ended context gives false even for a zero or negative d; a running one then gives true
// without arming a timer.
bool Context::Sleep(Duration d) const {
  if (Done()) return false;
  if (d <= Duration::zero()) return true;
  // The callback shares ownership of the event, since a timer that has begun firing can still set
  // it after Stop fails and this function has returned.
  auto elapsed = std::make_shared<Event>();
  auto timer = s_->clock->AfterFunc(d, [elapsed] { elapsed->Set(); });
  int which = WaitAny(*this, {elapsed.get()});
  timer->Stop();
  return which == 0;
}

Subscription Context::OnDone(std::function<void()> fn) const {
  // Register first, then check, so an end between the two is never missed; the
  // callback guards itself against running twice.
  auto once = std::make_shared<std::atomic<bool>>(false);
  auto guarded = [once, fn = std::move(fn)] {
    if (!once->exchange(true)) fn();
  };
  Subscription sub(s_->listeners, s_->listeners->Add(guarded));
  if (Done()) guarded();
  return sub;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  s->clock = parent.s_->clock;
  s->deadline = parent.Deadline();
  std::weak_ptr<Context::State> weak = s;
  // The parent may end (and cancel the child, which takes the subscription back
  // under its lock) while this thread is still registering, so the subscription
  // is stored under the same lock, and dropped when the child already ended.
  Subscription sub = parent.OnDone([weak, parent_state = std::weak_ptr<Context::State>(parent.s_)] {
    auto child = weak.lock();
    auto p = parent_state.lock();
    if (child && p) {
      Error why;
      {
        std::lock_guard lock(p->mu);
        why = p->err;
      }
      child->Cancel(why);
    }
  });
  {
    std::lock_guard lock(s->mu);
    if (!s->err) s->parent_sub = std::move(sub);
  }
  Context ctx(s);
  CancelFunc cancel = [weak] {
    if (auto child = weak.lock()) child->Cancel(ErrCanceled);
  };
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto parent_deadline = parent.Deadline();
  // With a parent due in 5 s and a request for 60 s, the child keeps the 5 s deadline and needs no
  // timer: the parent's end reaches it with the parent's reason.
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel(parent);
  auto [ctx, cancel] = WithCancel(parent);
  auto s = ctx.s_;
  Clock& clock = *s->clock;
  {
    std::lock_guard lock(s->mu);
    s->deadline = deadline;
  }
  Duration left = SatSub(deadline, clock.Steady());
  // A deadline at or before the present ends the context before it is returned, without waiting
  // for the clock to move.
  if (left <= Duration::zero()) {
    s->Cancel(ErrDeadlineExceeded);
    return {ctx, cancel};
  }
  std::weak_ptr<Context::State> weak = s;
  auto timer = clock.AfterFunc(left, [weak] {
    if (auto st = weak.lock()) st->Cancel(ErrDeadlineExceeded);
  });
  {
    std::lock_guard lock(s->mu);
    // If the context ended while the timer was being armed, Cancel has already run and will not
    // look for a timer again, so it stays in the local variable and is stopped below, outside the
    // lock.
    if (!s->err) {
      s->timer = std::move(timer);
      timer = nullptr;
    }
  }
  if (timer) timer->Stop();
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent, SatAdd(parent.clock().Steady(), d));
}

}  // namespace norvale
