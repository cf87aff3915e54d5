// The refresh task on the fake clock: when a check fetches (at once, not again
// for 5 h 59 min after a success, at the next tick after a failure, at once
// after the wall clock was set back), what it logs, that a cancelled fetch
// changes and logs nothing, what one fetch hands the controller, and the
// ticker driving it all.
#include "internal/service/remoteconfig/refresh.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/log.h"

namespace norvale::remoteconfig {
namespace {

// Collects the logger's messages (without their time prefix).
class LogCapture {
 public:
  LogCapture() {
    SetLogOutput(
        [this](std::string_view line) {
          line.remove_prefix(std::min(line.size(), kPrefix));
          if (line.ends_with('\n')) line.remove_suffix(1);
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
          ++count_;
          changed_.notify_all();
        },
        LogZone::kUtc);
  }
  ~LogCapture() { ResetLogOutput(); }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }
  // Waits (in real time, bounded) until `n` lines were logged in all.
  bool WaitForLines(std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= n; });
  }

 private:
  static constexpr std::size_t kPrefix = std::string_view("2026/01/01 00:00:00 ").size();
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::size_t count_ = 0;
};

const std::string kOkLine = "config refresh ok; next due in 6h0m0s";

TEST(ConfigRefreshTest, WhenACheckFetches) {
  FakeClock clock;
  LogCapture log;
  std::deque<Error> results;
  int calls = 0;
  CancelFunc cancel_during_fetch;
  ConfigRefresh refresh([&clock] { return clock.Now(); }, [&](const Context&) {
    ++calls;
    if (cancel_during_fetch) std::exchange(cancel_during_fetch, nullptr)();
    Error err = results.empty() ? Error() : results.front();
    if (!results.empty()) results.pop_front();
    return err;
  });

  struct Step {
    const char* name;
    Duration advance;
    Duration set_back = Duration::zero();  // of the wall clock only
    Error result;
    bool cancel = false;
    int want_calls;
    std::vector<std::string> want_log;
  };
  const Step steps[] = {
      {.name = "first check fetches", .advance = 0s, .want_calls = 1, .want_log = {kOkLine}},
      {.name = "next tick", .advance = 15min, .want_calls = 1},
      {.name = "one second before due", .advance = 21539s - 15min, .want_calls = 1},
      {.name = "due after 21540 s", .advance = 1s, .want_calls = 2, .want_log = {kOkLine}},
      {.name = "not due again", .advance = 5h, .want_calls = 2},
      {.name = "a failure", .advance = 59min, .result = Error::New("upstream HTTP request failed: 502 Bad Gateway"),
       .want_calls = 3, .want_log = {"config refresh failed; retry in 15m0s: upstream HTTP request failed: 502 Bad Gateway"}},
      {.name = "retried at the next tick", .advance = 15min, .want_calls = 4, .want_log = {kOkLine}},
      {.name = "wall clock set back a day", .advance = 15min, .set_back = 24h, .want_calls = 5, .want_log = {kOkLine}},
      {.name = "and not due again after that", .advance = 15min, .want_calls = 5},
      {.name = "cancelled during the fetch", .advance = 6h, .result = Error::New("context canceled"), .cancel = true,
       .want_calls = 6},
      {.name = "which changed nothing: still due", .advance = 15min, .want_calls = 7, .want_log = {kOkLine}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    clock.Advance(s.advance);
    if (s.set_back != Duration::zero()) clock.SetWall(clock.Now() - s.set_back);
    auto [ctx, cancel] = WithCancel(Context::Background(clock));
    if (s.cancel) cancel_during_fetch = cancel;
    results = {s.result};
    refresh.Check(ctx);
    cancel();
    EXPECT_EQ(calls, s.want_calls);
    EXPECT_EQ(log.Take(), s.want_log);
  }
}

// A controller double: the saved appBypass and the configurations handed over.
class FakeTarget final : public ConfigTarget {
 public:
  bool app_bypass = true;
  Error config_error;
  std::vector<ConfigMap> stored;
  bool AppBypass() override { return app_bypass; }
  Error Config(const ConfigMap& fetched) override {
    if (config_error) return config_error;
    stored.push_back(fetched);
    return {};
  }
};

TEST(FetchOnceTest, HandsTheMapToTheController) {
  FakeClock clock;
  const Context bg = Context::Background(clock);
  const ConfigMap fetched{{"a", false}};
  struct Case {
    const char* name;
    bool app_bypass;
    Result<ConfigMap> fetch;
    Error config_error;
    std::string want_err;
    std::size_t want_stored;
  };
  const Case cases[] = {
      {.name = "stored", .app_bypass = true, .fetch = fetched, .want_stored = 1},
      {.name = "unbound when not bypassing", .app_bypass = false, .fetch = fetched, .want_stored = 1},
      {.name = "fetch error unchanged", .app_bypass = true, .fetch = Error::New("no physical adapter"),
       .want_err = "no physical adapter"},
      {.name = "save failure", .app_bypass = true, .fetch = fetched,
       .config_error = Error::New("persist connection intent: disk full"),
       .want_err = "save configuration: persist connection intent: disk full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTarget target;
    target.app_bypass = c.app_bypass;
    target.config_error = c.config_error;
    std::optional<bool> bound;
    std::optional<SteadyTime> deadline;
    Error err = FetchOnce(bg, target, [&](const Context& ctx, bool b) {
      bound = b;
      deadline = ctx.Deadline();
      return c.fetch;
    });
    EXPECT_EQ(err ? err.text() : "", c.want_err);
    EXPECT_EQ(bound, c.app_bypass);
    EXPECT_EQ(deadline, clock.Steady() + kFetchOnceLimit);
    EXPECT_EQ(target.stored.size(), c.want_stored);
  }
}

TEST(ControllerTargetTest, ReadsTheSavedSwitchAndForwardsTheChange) {
  // Shaped like the service's controller: a saved state and the change.
  struct Controller {
    struct {
      struct {
        bool app_bypass = false;
      } settings;
    } saved;
    std::vector<ConfigMap> configs;
    auto Persistent() { return saved; }
    Error Config(const ConfigMap& fetched) {
      configs.push_back(fetched);
      return {};
    }
  };
  auto controller = std::make_shared<Controller>();
  ControllerTarget<Controller> target(controller);
  EXPECT_FALSE(target.AppBypass());
  controller->saved.settings.app_bypass = true;
  EXPECT_TRUE(target.AppBypass());
  EXPECT_FALSE(target.Config(ConfigMap{{"a", false}}));
  ASSERT_EQ(controller->configs.size(), 1u);
  EXPECT_EQ(controller->configs[0].at("a"), false);
}

// The task itself: its ticker on the fake clock, against a counting fetch.
class RefreshConfigTest : public ::testing::Test {
 protected:
  FakeClock clock;
  LogCapture log;
  FakeTarget target;
  std::mutex mu;
  int calls = 0;
  Error next_error;

  FetchConfigFunc Fetch() {
    return [this](const Context&, bool) -> Result<ConfigMap> {
      std::lock_guard lock(mu);
      ++calls;
      if (next_error) return std::exchange(next_error, Error());
      return ConfigMap{{"a", false}};
    };
  }
  int Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  // One tick: moves the clock on and waits until the task has parked on its
  // next tick again.
  void Tick() {
    clock.Advance(kRefreshCheckEvery);
    ASSERT_TRUE(clock.WaitForTimers(1));
  }
};

TEST_F(RefreshConfigTest, TicksAndFetches) {
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  std::thread task([&, c = ctx] { RefreshConfig(c, target, Fetch()); });

  // A check that fetched has finished once it logged; one that did not fetch,
  // once the task parks on its next tick.
  ASSERT_TRUE(log.WaitForLines(1));  // at once
  ASSERT_TRUE(clock.WaitForTimers(1));
  for (int i = 1; i < 24; ++i) Tick();
  EXPECT_EQ(Calls(), 1);  // nothing for 23 ticks
  {
    std::lock_guard lock(mu);
    next_error = Error::New("boom");
  }
  clock.Advance(kRefreshCheckEvery);  // the 24th tick: due, and it fails
  ASSERT_TRUE(log.WaitForLines(2));
  // The ticker is armed relative to the clock's time when the task parks, so
  // the clock only moves once it has.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(kRefreshCheckEvery);  // retried at the next one
  ASSERT_TRUE(log.WaitForLines(3));
  ASSERT_TRUE(clock.WaitForTimers(1));

  clock.SetWall(clock.Now() - 24h);
  clock.Advance(kRefreshCheckEvery);  // the clock went back: due at once
  ASSERT_TRUE(log.WaitForLines(4));

  cancel();
  task.join();
  EXPECT_EQ(Calls(), 4);
  EXPECT_EQ(target.stored.size(), 3u);
  EXPECT_EQ(clock.PendingTimers(), 0u);  // the ticker was stopped
  EXPECT_EQ(log.Take(), (std::vector<std::string>{kOkLine, "config refresh failed; retry in 15m0s: boom", kOkLine,
                                                  kOkLine}));
}

TEST_F(RefreshConfigTest, CancelledFetchLogsNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  Event entered;
  std::thread task([&, c = ctx] {
    RefreshConfig(c, target, [&](const Context& fetch_ctx, bool) -> Result<ConfigMap> {
      entered.Set();
      fetch_ctx.Wait();
      return fetch_ctx.Err();
    });
  });
  ASSERT_TRUE(entered.WaitFor(SystemClock(), std::chrono::seconds(10)));
  cancel();
  task.join();
  EXPECT_TRUE(log.Take().empty());
  EXPECT_TRUE(target.stored.empty());
}

TEST_F(RefreshConfigTest, FetchTakesAtMostSixtySeconds) {
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  Event entered;
  std::thread task([&, c = ctx] {
    RefreshConfig(c, target, [&](const Context& fetch_ctx, bool) -> Result<ConfigMap> {
      entered.Set();
      fetch_ctx.Wait();
      return fetch_ctx.Err();
    });
  });
  ASSERT_TRUE(entered.WaitFor(SystemClock(), std::chrono::seconds(10)));
  ASSERT_TRUE(clock.WaitForTimers(1));  // the fetch's time limit
  clock.Advance(kFetchOnceLimit);
  ASSERT_TRUE(clock.WaitForTimers(1));  // the ticker, after the failed check
  cancel();
  task.join();
  EXPECT_EQ(log.Take(), std::vector<std::string>{"config refresh failed; retry in 15m0s: context deadline exceeded"});
}

}  // namespace
}  // namespace norvale::remoteconfig
