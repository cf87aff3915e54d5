/*
 * Tests that raises collapse into one, that a timed wait follows a fake clock, and that WaitAny
 * reports the right index or the context's end.
 */
#include "base/sync.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"

namespace norvale {
namespace {

TEST(Signal, BurstLeavesOnePending) {
  Signal s;
  for (int i = 0; i < 100; ++i) s.Raise();
  EXPECT_TRUE(s.TryConsume());
  EXPECT_FALSE(s.TryConsume());
}

TEST(Signal, BurstFromManyThreadsWakesWaiterAtLeastOnce) {
  Signal s;
  std::vector<std::thread> raisers;
  for (int i = 0; i < 4; ++i) {
    raisers.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) s.Raise();
    });
  }
  // All 4000 raises are over before the wait begins, so it must succeed on the stored flag alone,
  // and one wait must clear it.
  for (auto& t : raisers) t.join();
  auto [ctx, cancel] = WithCancel(Context::Background());
  ScopedCancel guard(cancel);
  EXPECT_TRUE(s.Wait(ctx));
  EXPECT_FALSE(s.Pending());
}

TEST(Event, WaitForOnFakeClock) {
  FakeClock clock;
  Event e;
  std::atomic<int> got{-1};
  std::thread t([&] { got = e.WaitFor(clock, std::chrono::seconds(30)) ? 1 : 0; });
  // Time moves only once the waiter has its timer; advancing earlier could leave the thread
  // waiting for a deadline still 30 seconds ahead.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(30));
  t.join();
  EXPECT_EQ(got, 0);
  e.Set();
  e.Set();
  EXPECT_TRUE(e.WaitFor(clock, std::chrono::seconds(1)));
}

TEST(WaitAny, ReportsWhichSourceAndContextEnd) {
  Signal a, b;
  Event stop;
  auto [ctx, cancel] = WithCancel(Context::Background());
  b.Raise();
  // Takes the raise of `b`, so the next call can only return 0, for `a`.
  EXPECT_EQ(WaitAny(ctx, {&a, &b, &stop}), 1);
  std::thread t([&] { a.Raise(); });
  EXPECT_EQ(WaitAny(ctx, {&a, &b, &stop}), 0);
  t.join();
  std::thread c([&, cancel = cancel] { cancel(); });
  EXPECT_EQ(WaitAny(ctx, {&a, &b}), -1);
  c.join();
}

}  // namespace
}  // namespace norvale
