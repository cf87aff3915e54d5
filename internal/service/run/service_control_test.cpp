// The start and stop sequences against a scripted service manager on a fake clock.
#include "internal/service/run/service_control.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace norvale::service {
namespace {

// A service manager driven by its fields: the first `failures` starts fail and later ones succeed.
// `stopped` stays true even after a good start, which does no harm because ensureServiceRunning
// returns then without asking again. With `journal` unset, no transaction is pending.
class FakeControl final : public serviceControl {
 public:
  Result<bool> Disabled() override { return disabled; }
  Error Start() override {
    ++starts;
    if (on_start) on_start();
    return starts <= failures ? Error::New("start failed") : Error();
  }
  Result<bool> Stopped() override {
    if (absent) return ErrServiceNotInstalled;
    return stopped;
  }
  Result<bool> TransactionPending() override { return journal && *journal(); }
  bool disabled = false, stopped = true, absent = false;
  int failures = 0, starts = 0;
  std::function<void()> on_start;
  std::function<Result<bool>()> journal;
};

TEST(EnsureServiceRunningTest, AttemptsAndDelays) {
  struct Case {
    const char* name;
    int failures;
    int want_starts;
    std::vector<int> want_sleep_s;  // the sum of the steps before each attempt
    bool want_error;
  };
  const Case cases[] = {
      {.name = "starts", .failures = 0, .want_starts = 1, .want_sleep_s = {}, .want_error = false},
      {.name = "fails once", .failures = 1, .want_starts = 2, .want_sleep_s = {15}, .want_error = false},
      {.name = "fails four times", .failures = 4, .want_starts = 4, .want_sleep_s = {15, 30, 60}, .want_error = true},
  };
  for (const Case& c : cases) {
    FakeControl svc;
    svc.failures = c.failures;
    // One bucket of milliseconds for each gap between starts; on_start opens the next one, on
    // failed starts too. Four failures give {0, 15000, 30000, 60000, 0}.
    std::vector<int> slept{0};
    auto sleep = [&](const Context&, Duration d) {
      slept.back() += static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
      return Error();
    };
    svc.on_start = [&] { slept.push_back(0); };
    Error err = ensureServiceRunning(Context::Background(), svc, sleep);
    EXPECT_EQ(svc.starts, c.want_starts) << c.name;
    std::vector<int> waits;
    // Leaves out the first bucket, filled before the first start, and the last, opened by the
    // final start. The example above becomes {15, 30, 60}, and a single start leaves an empty
    // list.
    for (std::size_t i = 1; i + 1 < slept.size(); ++i) waits.push_back(slept[i] / 1000);
    EXPECT_EQ(waits, c.want_sleep_s) << c.name;
    EXPECT_EQ(static_cast<bool>(err), c.want_error) << c.name;
    if (c.want_error) {
      EXPECT_EQ(err.text(), "start the service: 4 attempts failed: start failed");
    }
  }
}

TEST(EnsureServiceRunningTest, NothingToDo) {
  // Each setter changes one field, and each makes startWanted answer false. The result is success
  // without a start, also for the absent service, whose error is turned into that answer.
  for (auto set : std::vector<std::function<void(FakeControl&)>>{[](FakeControl& s) { s.stopped = false; },
                                                                  [](FakeControl& s) { s.disabled = true; },
                                                                  [](FakeControl& s) { s.absent = true; }}) {
    FakeControl svc;
    set(svc);
    EXPECT_FALSE(ensureServiceRunning(Context::Background(), svc, sleepContext));
    EXPECT_EQ(svc.starts, 0);
  }
}

TEST(EnsureServiceRunningTest, JournalAppearingWhileWaitingEndsIt) {
  // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/norvale-ensure-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string install_root = tmpl;
  // The "updates" folder is left out for now: stat then gives ENOENT, nothing is pending, and the
  // first start goes ahead.
  std::filesystem::create_directories(install_root + "/service");
  const std::string program = install_root + "/service/norvale-service";
  FakeControl svc;
  svc.failures = 10;
  svc.journal = [&] { return installerJournalExists(program); };
  int steps = 0;
  auto sleep = [&](const Context&, Duration) {
    // The journal appears during the third one-second step. The check before the fourth step sees
    // it and ends the call with success, so 12 of the first 15 seconds are never slept.
    if (++steps == 3) {
      std::filesystem::create_directories(install_root + "/updates");
      std::ofstream(install_root + "/updates/install.ini") << "[install]\n";
    }
    return Error();
  };
  EXPECT_FALSE(ensureServiceRunning(Context::Background(), svc, sleep));
  EXPECT_EQ(svc.starts, 1);
  EXPECT_EQ(steps, 3);
  std::filesystem::remove_all(install_root);
}

TEST(EnsureServiceRunningTest, InterruptDuringAWait) {
  FakeClock clock;
  FakeControl svc;
  svc.failures = 10;
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  Error err;
  std::thread t([&, ctx = ctx] { err = ensureServiceRunning(ctx, svc, sleepContext); });
  // A timer on the fake clock shows that the thread has reached its wait, so the failed first
  // start is already behind it. Advancing 3 seconds stays well inside the 15-second delay, which
  // is why one start is expected.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(3));
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  // The join has to come before `err` is read, because the thread writes it.
  t.join();
  EXPECT_TRUE(Is(err, ErrCanceled));
  EXPECT_EQ(svc.starts, 1);
}

class FakeStopper final : public serviceStopper {
 public:
  Error Disable() override {
    disabled = true;
    return {};
  }
  // Hands out the scripted states one per call, then repeats the last one for good, so {4} means a
  // service that stays in state 4.
  Result<serviceState> State() override { return states.empty() ? last : (last = states.front(), states.erase(states.begin()), last); }
  Error Stop() override {
    ++stops;
    return {};
  }
  std::vector<serviceState> states;
  serviceState last = 4;
  int stops = 0;
  bool disabled = false;
};

TEST(StopServiceTest, Sequences) {
  struct Case {
    const char* name;
    std::vector<serviceState> states;
    int want_stops;
    bool want_error;
  };
  const Case cases[] = {
      {.name = "running", .states = {4, 3, 1}, .want_stops = 1, .want_error = false},
      {.name = "start pending waits, then one stop", .states = {2, 2, 4, 3, 1}, .want_stops = 1, .want_error = false},
      {.name = "stop pending only polls", .states = {3, 3, 1}, .want_stops = 0, .want_error = false},
      {.name = "stops by itself", .states = {2, 1}, .want_stops = 0, .want_error = false},
      {.name = "never stops within 90 s", .states = {4}, .want_stops = 1, .want_error = true},
  };
  for (const Case& c : cases) {
    FakeStopper svc;
    svc.states = c.states;
    SteadyTime now{};
    // Time moves only when stopService sleeps. In the case that never stops, 450 polls of 200 ms
    // land exactly on the 90-second deadline, where the loop's strict comparison ends it; hence
    // the exact check below.
    Error err = stopService(svc, [&] { return now; }, [&](Duration d) { now += d; });
    EXPECT_TRUE(svc.disabled) << c.name;
    EXPECT_EQ(svc.stops, c.want_stops) << c.name;
    EXPECT_EQ(static_cast<bool>(err), c.want_error) << c.name;
    if (c.want_error) {
      EXPECT_EQ(err.text(), "service did not stop; installation must not replace files");
      EXPECT_EQ(now - SteadyTime{}, std::chrono::seconds(90));
    }
  }
}

}  // namespace
}  // namespace norvale::service
