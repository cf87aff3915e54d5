/*
 * Runs the serve function on its own thread while the calling thread handles control requests,
 * until serve ends or a stop arrives. The two sides share one Run block: power requests become
 * signals in it, and serve's result comes back through it, guarded by the mutex and announced by
 * the done event. The exit code tells the failures apart: 1 for an error without a stop, 2 for an
 * error after one, 3 for a serve that outlasted the limit.
 */
#include "internal/service/run/execute.h"

#include <mutex>
#include <thread>

#include "platform/scm/codes.h"

namespace norvale::service {

namespace scm = platform::scm;

// Everything the serve task touches, shared so an abandoned task never
// outlives it.
struct windowsService::Run {
  Event running;
  Signal resumed, suspended, source;
  Event done;
  std::mutex mu;
  Error result;
  std::thread task;
};

// Destroying a joinable std::thread ends the program, so a task that Execute left unjoined is
// joined if it is done and detached otherwise.
windowsService::~windowsService() {
  if (run_ && run_->task.joinable()) {
    if (run_->done.IsSet()) {
      run_->task.join();
    } else {
      run_->task.detach();  // abandoned: the program ends without waiting for it
    }
  }
}

scm::ExitStatus windowsService::Execute(const std::vector<std::string>&, scm::ChangeRequests& requests,
                                        scm::StatusSink& status) {
  status.Report({.state = scm::kStateStartPending});
  auto [ctx, cancel] = WithCancel(Context::Background(clock_));
  ScopedCancel release(cancel);
  run_ = std::make_shared<Run>();
  std::shared_ptr<Run> run = run_;
  ServeFunc serve = serve_;
  run->task = std::thread([run, serve, ctx = ctx] {
    Error err = serve(ctx, serviceEvents{&run->running, &run->resumed, &run->suspended, &run->source});
    {
      std::lock_guard lock(run->mu);
      run->result = err;
    }
    // Set after the result is stored, so whoever sees done finds the final value.
    run->done.Set();
  });
  status.Report({.state = scm::kStateRunning, .controls_accepted = kRunningControls});
  run->running.Set();
  auto result = [&] {
    run->task.join();
    std::lock_guard lock(run->mu);
    return run->result;
  };

  const Context forever = Context::Background(clock_);
  for (bool stop = false; !stop;) {
    const int which = WaitAny(forever, {&run->done, &requests});
    if (which == 0) return result() ? scm::ExitStatus{true, 1} : scm::ExitStatus{};
    scm::ChangeRequest r;
    // Empties the queue before waiting again, but leaves off at the first stop or shutdown;
    // requests queued behind it get no answer.
    while (!stop && requests.Pop(r)) {
      switch (r.control) {
        case scm::kControlInterrogate:
          status.Report(r.current_status);
          break;
        case scm::kControlPowerEvent:
          if (r.event_type == scm::kPowerSuspend) run->suspended.Raise();
          if (r.event_type == scm::kPowerStatusChange) run->source.Raise();
          if (r.event_type == scm::kPowerResumeAutomatic) run->resumed.Raise();
          break;
        case scm::kControlStop:
        case scm::kControlShutdown:
          stop = true;
          break;
        default:
          break;
      }
    }
    requests.Rearm();
  }
  status.Report({.state = scm::kStateStopPending, .wait_hint_ms = kStoppingWaitHintMs});
  cancel();
  // The 90 s wait hint reported above is longer than this 85 s limit, so the hint has not run out
  // when code 3 is returned.
  if (!run->done.WaitFor(clock_, kStopLimit)) {
    abandoned_ = true;
    return {true, 3};
  }
  return result() ? scm::ExitStatus{true, 2} : scm::ExitStatus{};
}

}  // namespace norvale::service
