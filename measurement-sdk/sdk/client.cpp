// The client's face and its loop: one loop thread owns the core and serves, in
// turn, requests from callers, flush waiters, its timer and upload results; at
// most one upload thread runs beside it. Callers hand their work over through a
// mutex-guarded queue and wait on a condition variable for their answer.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/saturating.h"
#include "base/utf8.h"
#include "measurement-sdk/sdk/core.h"
#include "platform/fs/random.h"

namespace norvale::msdk {
namespace {

// Validates options, builds the core and runs its work on one loop thread, so the core needs no
// lock of its own. Public calls queue a closure through Do, or a slot through Flush, and block
// until the loop fills their slot. The loop starts uploads on a second thread, which posts its
// result back under the mutex and wakes the loop. Stopping sets quit, waits until the loop has
// answered whatever is pending, and only then cancels the upload; the destructor joins both
// threads before it frees the core.
constexpr std::size_t kMaxScreenClass = 100;
// How long the loop sleeps when the core reports no due time; waking then merely rechecks.
constexpr Duration kIdleTimer = std::chrono::hours(1);

}  // namespace

struct Client::Loop {
  // One answer: filled once, by the loop or on its end.
  struct Slot {
    bool filled = false;
    Error err;
  };

  Clock* clock = nullptr;
  std::weak_ptr<Loop> self;  // for the clock's timer callbacks, which may outlive the loop
  std::unique_ptr<Core> core;  // touched by the loop thread only
  std::shared_ptr<Fixed> fixed;

  std::mutex mu;
  std::condition_variable wake;     // the loop waits here
  std::condition_variable answers;  // callers wait here
  struct Request {
    std::function<Error(Core&)> op;
    std::shared_ptr<Slot> slot;
  };
  std::deque<Request> reqs;
  std::deque<std::shared_ptr<Slot>> flushes;
  std::optional<UploadResult> result;
  // quit asks the loop to end; done says it has ended and will answer nothing more. Both are
  // guarded by mu.
  bool quit = false;
  bool done = false;
  bool timer_fired = false;
  // Numbers each arming of the timer, so that a late callback from an earlier one is ignored.
  std::uint64_t timer_gen = 0;

  Context ctx = Context::Background();
  CancelFunc cancel;
  std::once_flag stopped;
  std::thread loop_thread;
  std::thread upload_thread;

  // The caller must hold mu, because waiting callers test the slot under it, and must notify
  // answers afterwards.
  void Fill(const std::shared_ptr<Slot>& slot, Error err) {
    slot->filled = true;
    slot->err = std::move(err);
  }

  void Run();
  void StartUpload(Job job);
  void AnswerAfterResult(std::vector<std::shared_ptr<Slot>>& waiters, const Error& err, Outcome outcome);
};

void Client::Loop::AnswerAfterResult(std::vector<std::shared_ptr<Slot>>& waiters, const Error& err,
                                     Outcome outcome) {
  // Runs on the loop thread without mu, as it reads the core and takes the lock itself. An error
  // or an unsent batch answers the waiters at once, and an empty queue means success. Otherwise
  // they stay: with two batches queued, the first delivery answers nobody and the loop goes on to
  // the second.
  if (waiters.empty()) return;
  std::optional<Error> answer;
  if (err) {
    answer = err;
  } else if (outcome == Outcome::kNotSent) {
    answer = ErrFlushNotSent;
  } else if (core->queued() == 0) {
    answer = Error();
  }
  if (!answer) return;
  {
    std::lock_guard lock(mu);
    for (auto& w : waiters) Fill(w, *answer);
  }
  answers.notify_all();
  waiters.clear();
}

void Client::Loop::StartUpload(Job job) {
  auto [job_ctx, job_cancel] = WithCancel(ctx);
  core->cancel_job = job_cancel;
  // Assigning to a joinable std::thread would terminate the process. The join must happen without
  // mu, which the old thread needs to post its result.
  if (upload_thread.joinable()) upload_thread.join();
  // The thread gets its own share of the fixed data rather than the core, which belongs to the
  // loop thread.
  upload_thread = std::thread([this, job_ctx = job_ctx, fixed = fixed, job = std::move(job)]() mutable {
    UploadResult r = run(job_ctx, *fixed, std::move(job));
    {
      std::lock_guard lock(mu);
      if (quit) return;  // the client is stopping: the result is dropped
      result = std::move(r);
    }
    wake.notify_all();
  });
}

void Client::Loop::Run() {
  std::vector<std::shared_ptr<Slot>> waiters;
  std::unique_ptr<Timer> timer;
  for (;;) {
    // 1. Arm the timer.
    std::int64_t now = core->nowMs();
    // Flush waiters on an idle core make the wait zero, so an upload is tried at once. Otherwise a
    // due time of 5000 at now 4200 waits 800 ms, and one already past waits zero.
    Duration wait = kIdleTimer;
    if (!waiters.empty() && !core->busy()) {
      wait = Duration::zero();
    } else if (std::int64_t due = core->due(); due != 0) {
      // Saturating: a stored time may lie as far ahead as the type allows.
      wait = SatDuration<Duration>(std::chrono::milliseconds(std::max<std::int64_t>(0, SatSub(due, now))));
    }
    if (timer) timer->Stop();
    timer.reset();
    std::uint64_t gen;
    {
      std::lock_guard lock(mu);
      gen = ++timer_gen;
      // This is worked out afresh on each pass, so a timer event passed over in favour of a
      // request is not lost: a due time still in the past sets the flag again.
      timer_fired = wait <= Duration::zero();  // due now: no need to ask the clock
    }
    if (wait > Duration::zero()) {
      // The callback holds only a weak pointer, and compares generations because stopping a timer
      // need not catch a callback already under way.
      timer = clock->AfterFunc(wait, [weak = self, gen] {
        auto l = weak.lock();
        if (!l) return;
        {
          std::lock_guard lock(l->mu);
          if (gen != l->timer_gen) return;
          l->timer_fired = true;
        }
        l->wake.notify_all();
      });
    }

    // 2. Wait for the first event.
    std::unique_lock lock(mu);
    wake.wait(lock, [&] { return quit || timer_fired || result || !flushes.empty() || !reqs.empty(); });
    // Pending slots are filled and done is set under one hold of mu, so a caller either gets its
    // slot answered here or sees done and does not queue.
    if (quit) {
      if (timer) timer->Stop();
      for (auto& w : waiters) Fill(w, ErrClientClosed);
      for (auto& f : flushes) Fill(f, ErrClientClosed);
      flushes.clear();
      for (auto& r : reqs) Fill(r.slot, ErrClientClosed);
      reqs.clear();
      done = true;
      lock.unlock();
      answers.notify_all();
      return;
    }
    // Requests go before flushes, so an event whose call has returned is in the core before a
    // later flush looks at the queue.
    if (!reqs.empty()) {
      Request req = std::move(reqs.front());
      reqs.pop_front();
      lock.unlock();
      // The operation runs without mu, so other callers can queue work and the upload thread can
      // post meanwhile.
      Error err = req.op(*core);
      {
        std::lock_guard l(mu);
        Fill(req.slot, err);
      }
      answers.notify_all();
      continue;
    }
    if (!flushes.empty()) {
      auto slot = flushes.front();
      flushes.pop_front();
      lock.unlock();
      if (core->queued() == 0 && !core->busy()) {
        {
          std::lock_guard l(mu);
          Fill(slot, Error());
        }
        answers.notify_all();
      } else {
        waiters.push_back(slot);
      }
      continue;
    }
    if (result) {
      UploadResult r = std::move(*result);
      result.reset();
      lock.unlock();
      Error err = core->finishUpload(r);
      if (err) core->logf(1, fmt::format("recording an upload: {}", err.text()));
      AnswerAfterResult(waiters, err, r.outcome);
      continue;
    }
    // The timer.
    timer_fired = false;
    lock.unlock();
    now = core->nowMs();
    // A result still to be recorded is retried before any new upload starts, and not before its
    // retry time. The copy keeps the outcome at hand for the waiters after finishUpload.
    if (core->unrecorded()) {
      if (now >= core->retryAtMs()) {
        UploadResult r = *core->unrecorded();
        Error err = core->finishUpload(r);
        AnswerAfterResult(waiters, err, r.outcome);
      }
      continue;
    }
    std::int64_t due = core->due();
    // Waiters justify an upload before it is due; without them an early or idle wake goes back to
    // arm the timer again.
    if (core->busy() || (waiters.empty() && (due == 0 || due > now))) continue;
    auto job = core->startUpload(now);
    if (!job.ok()) {
      core->logf(1, fmt::format("starting an upload: {}", job.error().text()));
      {
        std::lock_guard l(mu);
        // Waiters must be answered and dropped here: kept with an idle core, they would make the
        // next wait zero and the loop would spin on the same failure.
        for (auto& w : waiters) Fill(w, job.error());
      }
      answers.notify_all();
      waiters.clear();
      continue;
    }
    // No job and no error means there is nothing to send, so the flush counts as done.
    if (!*job) {
      {
        std::lock_guard l(mu);
        for (auto& w : waiters) Fill(w, Error());
      }
      answers.notify_all();
      waiters.clear();
      continue;
    }
    StartUpload(std::move(**job));
  }
}

namespace {

// Hands `op` to the loop and waits for its answer; the closed error once the loop has ended.
Error Do(Client::Loop& l, std::function<Error(Core&)> op) {
  // Blocking until the slot is filled is what lets callers capture their locals by reference. It
  // must not be called on the loop thread, which would wait for itself.
  auto slot = std::make_shared<Client::Loop::Slot>();
  std::unique_lock lock(l.mu);
  if (l.done) return ErrClientClosed;
  l.reqs.push_back({std::move(op), slot});
  l.wake.notify_all();
  l.answers.wait(lock, [&] { return slot->filled; });
  return slot->err;
}

}  // namespace

Result<std::unique_ptr<Client>> New(Options options) {
  if (options.app_id.empty() || options.bundle_id.empty() || options.app_version.empty() || options.dir.empty()) {
    return Error::New("msdk: AppID, BundleID, AppVersion and Dir are required");
  }
  if (options.app_id.find(":ios:") == std::string::npos && options.app_id.find(":android:") == std::string::npos) {
    return Errorf("msdk: app ID {} is neither Apple-type nor Android-type", options.app_id);
  }
  if (guard::characters(options.screen_class) > kMaxScreenClass) {
    return Errorf("msdk: ScreenClass is longer than {} characters", kMaxScreenClass);
  }
  Clock& clock = options.clock ? *options.clock : SystemClock();
  // The clock and random source are taken out before options is moved into the core. A caller's
  // clock is kept by pointer and must outlive the client.
  identity::RandomSource random = options.random;
  if (!random) random = [](std::span<std::uint8_t> out) { return platform::FillRandom(out); };
  JitterFunc jitter = Jitter(random);
  auto core = Core::newCore(clock, random, std::move(jitter), std::move(options));
  if (!core.ok()) return core.error();

  auto loop = std::make_shared<Client::Loop>();
  loop->clock = &clock;
  loop->self = loop;
  // Read before the core is moved out on the next line, which leaves the old pointer null.
  loop->fixed = (*core)->fixed();
  loop->core = std::move(*core);
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  loop->ctx = ctx;
  loop->cancel = cancel;
  // The thread starts last, since Run reads the core, self, clock and context without a lock.
  loop->loop_thread = std::thread([l = loop.get()] { l->Run(); });
  return std::unique_ptr<Client>(new Client(loop));
}

void Client::stop() {
  Loop& l = *loop_;
  // May be called repeatedly, as the destructor calls it again after Close or Reset; each call
  // waits for done.
  std::call_once(l.stopped, [&l] {
    {
      std::lock_guard lock(l.mu);
      l.quit = true;
    }
    l.wake.notify_all();
  });
  {
    std::unique_lock lock(l.mu);
    l.answers.wait(lock, [&] { return l.done; });
  }
  // By now quit is set, so the upload thread drops the result of a send cut off here.
  l.cancel();
}

Client::~Client() {
  stop();
  if (loop_->loop_thread.joinable()) loop_->loop_thread.join();
  if (loop_->upload_thread.joinable()) loop_->upload_thread.join();
  loop_->core.reset();
}

Error Client::LogEvent(std::string_view name, const Params& params) {
  std::string n(name);
  return Do(*loop_, [&](Core& c) { return c.logEvent(n, params); });
}

Error Client::SetUserProperty(std::string_view name, std::string_view value) {
  std::string n(name), v(value);
  return Do(*loop_, [&](Core& c) { return c.setUserProperty(n, v); });
}

Error Client::ClearUserProperty(std::string_view name) {
  std::string n(name);
  return Do(*loop_, [&](Core& c) { return c.setUserProperty(n, std::nullopt); });
}

Error Client::Foreground() {
  return Do(*loop_, [](Core& c) { return c.foreground(); });
}

Error Client::Background() {
  return Do(*loop_, [](Core& c) { return c.background(); });
}

void Client::NewScreen() {
  (void)Do(*loop_, [](Core& c) {
    // The caller gets no error back, so a failure is logged on the loop thread instead.
    Error err = c.newScreen();
    if (err && !Is(err, ErrClientClosed)) c.logf(1, fmt::format("a new screen: {}", err.text()));
    return Error();
  });
}

WallTime Client::FirstOpen() {
  std::int64_t ms = 0;
  Error err = Do(*loop_, [&ms](Core& c) {
    ms = c.firstOpenMs();
    return Error();
  });
  // A closed client yields the zero time, as the operation never ran.
  if (err) return WallTime{};
  return WallTime{std::chrono::milliseconds(ms)};
}

Error Client::Flush(const Context& ctx) {
  if (Error err = ctx.Err()) return err;
  Loop& l = *loop_;
  auto slot = std::make_shared<Client::Loop::Slot>();
  {
    std::lock_guard lock(l.mu);
    if (l.done) return ErrClientClosed;
    l.flushes.push_back(slot);
  }
  l.wake.notify_all();
  // The slot stays with the loop if the context ends first; the loop may fill
  // it later without anyone waiting.
  auto ended = std::make_shared<bool>(false);
  // Registered while mu is free, because the callback locks it. The lock below is declared later
  // than sub, so it is released before sub is destroyed.
  Subscription sub = ctx.OnDone([&l, ended] {
    {
      std::lock_guard lock(l.mu);
      *ended = true;
    }
    l.answers.notify_all();
  });
  std::unique_lock lock(l.mu);
  l.answers.wait(lock, [&] { return slot->filled || *ended; });
  // An answer that arrives together with the end of the context wins.
  if (slot->filled) return slot->err;
  lock.unlock();
  return ctx.Err();
}

Error Client::Close(const Context& ctx) {
  Error flush_err = Flush(ctx);
  // The closing step runs even if the flush failed or its context ended, and ctx does not bound
  // this wait.
  Error close_err = Do(*loop_, [](Core& c) { return c.closeStep(); });
  stop();
  if (close_err && Is(close_err, ErrClientClosed)) return ErrClientClosed;
  return Join(flush_err, close_err);
}

Error Client::Reset() {
  Error err = Do(*loop_, [](Core& c) { return c.reset(); });
  // The client is stopped even when the reset fails, so later calls get the closed error.
  stop();
  return err;
}

}  // namespace norvale::msdk
