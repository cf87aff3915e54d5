// The controller's loop: one network recovery at start, then passes that either
// apply the disconnected policy or run one connection attempt after another,
// waiting out an exponential retry delay between failures. Progress reports of
// an attempt are folded into the status by OnUpdate, bound to the revision and
// the attempt they belong to so that a late report of an older one is ignored.
#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "internal/service/controller/controller.h"

namespace norvale::controller {
namespace {

// An empty trigger counts as manual; any other than kTriggerManual, such as "boot", becomes
// "auto".
std::string_view SessionTrigger(std::string_view trigger) {
  return trigger.empty() || trigger == kTriggerManual ? "manual" : "auto";
}

}  // namespace

// done_ is set on every way out, including a recovery cut off by cancellation, so a waiter on it
// is released in each case. The raised wake makes the first pass run without waiting for a
// request.
void Controller::Loop(const Context& ctx) {
  if (RecoverNetwork(ctx)) {
    wake_.Raise();
    while (WaitAny(ctx, {&wake_}) == 0) {
      if (!Pass(ctx)) break;
    }
  }
  done_.Set();
}

// True means carry on, whether the delay elapsed or a wake cut it short; false means the context
// is done, even if the timer fired at the same moment.
bool Controller::WaitRetry(const Context& ctx, Duration delay) {
  // Shared with the timer's callback, so a callback still running when this function returns has a
  // live event to set.
  auto elapsed = std::make_shared<Event>();
  auto timer = clock_.AfterFunc(delay, [elapsed] { elapsed->Set(); });
  const int which = WaitAny(ctx, {elapsed.get(), &wake_});
  timer->Stop();
  return which >= 0 && !ctx.Done();
}

// Returns true only once the disconnected policy is applied, which sends Loop back to waiting for
// a wake. False ends the loop for good: the context is done or tunnel cleanup was incomplete. mu_
// is released around Idle, Run and the waits so that requests and reports can get in.
bool Controller::Pass(const Context& ctx) {
  while (!ctx.Done()) {
    std::unique_lock lock(mu_);
    // The copy and its revision are read under one lock, so a later comparison of revisions tells
    // whether the copy is still current.
    const store::Persistent saved = saved_;
    const std::uint64_t revision = revision_;
    // Every change that woke the loop before this read is answered by it; a
    // wake left pending would only cut the next retry wait short.
    wake_.TryConsume();

    if (!ConnectionWanted(saved)) {
      status_.connected_at.reset();
      status_.protocol.clear();
      status_.session_id.clear();
      lock.unlock();
      const Error idle = idler_ ? idler_->Idle() : Error();
      lock.lock();
      if (revision_ != revision) continue;  // the intent changed meanwhile: look again at once
      status_.state = idle ? kErrorState : kDisconnected;
      status_.error = idle ? idle.text() : "";
      lock.unlock();
      if (!idle) return true;
      // A failing policy is retried at the fixed base delay, without doubling, and leaves waiting_
      // unset.
      if (!WaitRetry(ctx, retry_delay_)) return false;
      continue;
    }

    // Cancelling the child context ends this attempt alone, while the end of ctx ends both.
    // Storing the cancel function under the lock lets a request stop the attempt.
    auto [attempt, cancel] = WithCancel(ctx);
    cancel_ = cancel;
    status_.state = recovering_ ? kReconnecting : kConnecting;
    status_.error.clear();
    status_.bytes_in = 0;
    status_.bytes_out = 0;
    status_.connected_at.reset();
    status_.session_id = NewSessionId();
    // A retry keeps the revision, so an automatic start is reported once however many attempts it
    // takes.
    if (revision != reported_) {
      reported_ = revision;
      if (!trigger_.empty() && trigger_ != kTriggerManual) events_->AutoAttempt(trigger_, saved.intent);
    }
    // Runs with mu_ held, so it must not call back into anything that locks it. An error skips Run
    // and is then handled like a failed attempt.
    Error result = preparer_ ? preparer_->Prepare(saved) : Error();
    lock.unlock();

    if (!result) {
      // A report function that the engine keeps for longer does not keep the controller alive.
      std::weak_ptr<Controller> weak = weak_from_this();
      ProgressFunc report = [weak, revision, attempt = attempt](const Update& u) {
        if (auto self = weak.lock()) self->OnUpdate(revision, attempt, u);
      };
      result = engine_->Run(attempt, saved.intent, saved.settings, report);
    }
    // Also needed after a normal return: it marks the attempt's context as done, so OnUpdate drops
    // a report that arrives late.
    cancel();

    lock.lock();
    cancel_ = nullptr;
    // Tested before the revision, so even an attempt that a new intent has replaced ends the loop
    // when its cleanup is incomplete.
    if (result && Is(result, ErrTunnelCleanupIncomplete)) {
      if (!ctx.Done() && status_.state == kConnected) EndLocked(analytics::kEndDrop);
      fatal_error_ = result;
      status_.state = kErrorState;
      status_.error = result.text();
      NoteKeepAwakeLocked();
      return false;
    }

    // Zero means a fresh sequence. With a base of 3 s and a maximum of 60 s the waits are 3, 6,
    // 12, 24, 48, 60 and then 60 again.
    const Duration wait = fail_delay_ == Duration::zero() ? retry_delay_ : fail_delay_;
    const bool same = revision_ == revision;
    if (same && !ctx.Done()) {
      if (status_.state == kConnected) {
        EndLocked(analytics::kEndDrop);
        recovering_ = true;
      }
      status_.state = recovering_ ? kReconnecting : kConnecting;
      status_.connected_at.reset();
      if (result) status_.error = result.text();
      fail_delay_ = std::min(max_retry_delay_, 2 * wait);
      waiting_ = true;
    }
    NoteKeepAwakeLocked();
    lock.unlock();

    // A replaced attempt is not a failure: the new intent starts at once and the back-off is left
    // untouched.
    if (!same) continue;
    if (!ctx.Done()) {
      if (result) {
        Logf("connection ended; retrying in {}: {}", FormatDuration(wait), result);
      } else {
        Logf("connection ended; retrying in {}", FormatDuration(wait));
      }
    }
    const bool alive = WaitRetry(ctx, wait);
    {
      std::lock_guard relock(mu_);
      waiting_ = false;
    }
    if (!alive) return false;
  }
  return false;
}

// Holds mu_ throughout, so a report is applied as a whole between two steps of the loop.
void Controller::OnUpdate(std::uint64_t revision, const Context& attempt, const Update& update) {
  std::lock_guard lock(mu_);
  if (revision_ != revision || attempt.Done()) return;
  const bool connected = update.state == kConnected;
  // The session must end before the new values overwrite the status, and the new identifier keeps
  // a reconnection within the same attempt apart from it.
  if (status_.state == kConnected && !connected) {
    EndLocked(analytics::kEndDrop);
    recovering_ = true;
    status_.connected_at.reset();
    status_.session_id = NewSessionId();
  }
  status_.state = update.state == kConnecting && recovering_ ? std::string(kReconnecting) : update.state;
  status_.protocol = update.protocol;
  status_.country_code = update.country_code;
  status_.country_name = update.country_name;
  status_.server_name = update.server_name;
  status_.bytes_in = update.bytes_in;
  status_.bytes_out = update.bytes_out;

  // Only the first connected report opens a session; later ones refresh the status. The zeroed
  // delay makes the next failure wait the base delay again.
  if (connected && !status_.connected_at) {
    fail_delay_ = Duration::zero();
    recovering_ = false;
    const WallTime now = clock_.Now();
    status_.connected_at = NowMillis();
    session_ = controller::Session{
        .id = status_.session_id,
        .protocol = update.protocol,
        .country_code = update.country_code,
        .server_name = update.server_name,
        .trigger = std::string(SessionTrigger(trigger_)),
        .connected_at = now,
    };
    events_->Connected(session_);
  }
  // saved_ takes the new protocol even if the save fails, so comparing protocols alone would never
  // try again; the kept error text makes the next connected report save once more.
  if (connected && (saved_.intent.protocol != update.protocol || !protocol_save_error_.empty())) {
    saved_.intent.protocol = update.protocol;
    if (Error err = store_->Save(saved_)) {
      protocol_save_error_ = fmt::format(
          "persist connected protocol (will retry; check disk space and service data permissions): {}", err.text());
    } else {
      protocol_save_error_.clear();
    }
  }
  NoteKeepAwakeLocked();
}

// Returns true once recovery succeeds or when there is no recoverer, and false only on
// cancellation; failures are retried without limit.
bool Controller::RecoverNetwork(const Context& ctx) {
  if (!recoverer_) return true;
  Duration delay = retry_delay_;
  Error idle_error;
  for (int attempt = 1;; ++attempt) {
    const SteadyTime start = clock_.Steady();
    const Error err = recoverer_->Recover(ctx);
    const auto took = std::chrono::round<std::chrono::milliseconds>(clock_.Steady() - start);
    // Comes before the look at the error, so a recovery that succeeds after cancellation does not
    // start the passes.
    if (ctx.Done()) return false;
    if (!err) {
      Logf("network recovery attempt {} succeeded in {}", attempt, FormatDuration(took));
      return true;
    }
    Logf("network recovery attempt {} failed in {}; retrying in {}: {}", attempt, FormatDuration(took),
         FormatDuration(delay), err);
    {
      std::lock_guard lock(mu_);
      status_.state = kErrorState;
      status_.error = "network recovery incomplete; retrying: " + err.text();
      if (idle_error) status_.error += "; " + idle_error.text();
      waiting_ = true;
    }
    const bool alive = WaitRetry(ctx, delay);
    bool wanted = false;
    {
      std::lock_guard lock(mu_);
      waiting_ = false;
      // Read after the wait, so a connect made meanwhile already keeps the disconnected policy
      // from being applied.
      wanted = ConnectionWanted(saved_);
    }
    if (!alive) return false;
    // Cleared each round, so the status shows a policy failure only from the wait just before.
    idle_error = Error();
    if (!wanted && idler_) {
      idle_error = idler_->Idle();
      if (idle_error) Logf("disconnected policy failed during network recovery: {}", idle_error);
    }
    delay = std::min(max_retry_delay_, 2 * delay);
  }
}

}  // namespace norvale::controller
