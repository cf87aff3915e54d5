// The service handler's status reports, events and exit codes on a fake clock.
#include "internal/service/run/execute.h"

#include <mutex>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/scm/codes.h"

namespace norvale::service {
namespace {

namespace scm = platform::scm;

// Keeps the state of each report in the order received. Execute reports from a thread the test
// starts, so the mutex guards the list between that thread and the test's own.
class RecordingSink final : public scm::StatusSink {
 public:
  void Report(const scm::ServiceStatus& s) override {
    std::lock_guard lock(mu);
    states.push_back(s.state);
  }
  std::vector<std::uint32_t> Seen() {
    std::lock_guard lock(mu);
    return states;
  }
  std::mutex mu;
  std::vector<std::uint32_t> states;
};

// How the fake serve behaves: the kEnds values return without waiting for a stop, the kStops
// values wait for the context to end first, and kHangs ignores the context and waits for the
// test's release event.
enum class Serve { kEndsOk, kEndsWithError, kStopsOk, kStopsWithError, kHangs };

// Runs Execute on a second thread once for each way serve can end, then compares the exit status,
// the reported states and the abandoned flag.
TEST(ExecuteTest, ExitCodes) {
  struct Case {
    const char* name;
    Serve serve;
    bool send_stop;
    scm::ExitStatus want;
  };
  const Case cases[] = {
      {.name = "serve ends by itself", .serve = Serve::kEndsOk, .send_stop = false, .want = {false, 0}},
      {.name = "serve fails by itself", .serve = Serve::kEndsWithError, .send_stop = false, .want = {true, 1}},
      {.name = "clean stop", .serve = Serve::kStopsOk, .send_stop = true, .want = {false, 0}},
      {.name = "stop with an error", .serve = Serve::kStopsWithError, .send_stop = true, .want = {true, 2}},
      {.name = "serve outlives 85 s", .serve = Serve::kHangs, .send_stop = true, .want = {true, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    // A hung serve outlives this iteration on a detached task, so it owns what
    // it touches: its mode by value and the release event jointly.
    auto release = std::make_shared<Event>();  // lets a hung serve end once the test is done
    auto serve = [mode = c.serve, release](const Context& ctx, const serviceEvents& ev) -> Error {
      // Execute sets this event after it has reported the running state, so even a serve that ends
      // at once cannot finish before both start reports are recorded.
      if (!ev.running->Wait(Context::Background())) return {};
      switch (mode) {
        case Serve::kEndsOk: return {};
        case Serve::kEndsWithError: return Error::New("boom");
        case Serve::kStopsOk: ctx.Wait(); return {};
        case Serve::kStopsWithError: ctx.Wait(); return Error::New("close failed");
        case Serve::kHangs: release->Wait(Context::Background()); return {};
      }
      return {};
    };
    auto service = std::make_unique<windowsService>(serve, clock);
    scm::ChangeRequests requests;
    RecordingSink sink;
    scm::ExitStatus got;
    std::thread t([&] { got = service->Execute({}, requests, sink); });
    if (c.send_stop) {
      // Queued ahead of the stop, so it is answered before the stop is reported. The sink keeps
      // only the state, so the answer shows up as a second kStateRunning.
      requests.Push({.control = scm::kControlInterrogate, .current_status = {.state = scm::kStateRunning}});
      requests.Push({.control = scm::kControlStop});
      if (c.serve == Serve::kHangs) {
        // Waits until a timer is pending on the fake clock, then moves it by exactly kStopLimit,
        // so the timeout is reached without 85 real seconds passing.
        ASSERT_TRUE(clock.WaitForTimers(1));
        clock.Advance(std::chrono::seconds(85));
      }
    }
    // The other thread writes got, so it may be read only after this join.
    t.join();
    EXPECT_EQ(got, c.want);
    // A case with a stop ends up with four states: start pending, running, running again for the
    // interrogation, stop pending. A case without one has just the first two.
    std::vector<std::uint32_t> want_states = {scm::kStateStartPending, scm::kStateRunning};
    if (c.send_stop) {
      want_states.push_back(scm::kStateRunning);  // the interrogation's answer
      want_states.push_back(scm::kStateStopPending);
    }
    EXPECT_EQ(sink.Seen(), want_states);
    EXPECT_EQ(service->abandoned(), c.serve == Serve::kHangs);
    // Comes after the checks, as an earlier release would let the hung serve finish within the
    // limit and spoil the case for code 3.
    release->Set();
    if (c.serve == Serve::kHangs) {
      service.reset();  // detaches the finished-or-finishing task
      std::this_thread::yield();
    }
  }
}

// Sends the three known power events with an unknown type among them and expects exactly three
// signals, in the order sent. The shutdown at the end also shows that it ends Execute as a stop
// does.
TEST(ExecuteTest, PowerEventsRaiseTheirSignals) {
  FakeClock clock;
  Event seen;
  std::mutex mu;
  std::vector<std::string> got;
  auto serve = [&](const Context& ctx, const serviceEvents& ev) -> Error {
    for (;;) {
      // The index follows the order of this list. A negative one is taken to mean that the context
      // ended, which is how serve returns after the shutdown.
      const int i = WaitAny(ctx, {ev.suspended, ev.source, ev.resumed});
      if (i < 0) return {};
      std::lock_guard lock(mu);
      got.push_back(i == 0 ? "suspended" : i == 1 ? "source" : "resumed");
      // The third record frees the test thread to send the shutdown; sent earlier, it could cancel
      // the context while events were still outstanding.
      if (got.size() == 3) seen.Set();
    }
  };
  windowsService service(serve, clock);
  scm::ChangeRequests requests;
  RecordingSink sink;
  std::thread t([&] { service.Execute({}, requests, sink); });
  requests.Push({.control = scm::kControlPowerEvent, .event_type = scm::kPowerSuspend});
  requests.Push({.control = scm::kControlPowerEvent, .event_type = 99});  // ignored
  requests.Push({.control = scm::kControlPowerEvent, .event_type = scm::kPowerStatusChange});
  requests.Push({.control = scm::kControlPowerEvent, .event_type = scm::kPowerResumeAutomatic});
  seen.Wait(Context::Background());
  requests.Push({.control = scm::kControlShutdown});
  t.join();
  std::lock_guard lock(mu);
  EXPECT_EQ(got, (std::vector<std::string>{"suspended", "source", "resumed"}));
}

}  // namespace
}  // namespace norvale::service
