/*
 * Checks how contexts end: by cancel, by deadline, and through their parents. Timed cases run on a
 * FakeClock, whose Advance runs due callbacks in the test's thread, so results can be checked as
 * soon as it returns. Where a second thread sleeps, the test first waits for its timer to be
 * armed.
 */
#include "base/context.h"

#include <thread>

#include <gtest/gtest.h>

namespace norvale {
namespace {

TEST(Context, CancelReachesChildrenNotParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  cancel_child();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(child.Err().text(), "context canceled");
  cancel_parent();
  cancel_grandchild();
}

TEST(Context, DeadlineFiresWhenFakeClockAdvances) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), std::chrono::seconds(90));
  ScopedCancel guard(cancel);
  EXPECT_FALSE(ctx.Done());
  clock.Advance(std::chrono::seconds(89));
  EXPECT_FALSE(ctx.Done());
  // Advance includes callbacks due exactly at its target, so 89 s plus 1 s fires the 90 s limit.
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().text(), "context deadline exceeded");
}

TEST(Context, ChildKeepsEarlierParentDeadline) {
  FakeClock clock;
  auto [parent, c1] = WithTimeout(Context::Background(clock), std::chrono::seconds(5));
  auto [child, c2] = WithTimeout(parent, std::chrono::seconds(60));
  ScopedCancel g1(c1), g2(c2);
  // The 60 s request is later than the parent's 5 s, so the child takes over the parent's
  // deadline.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  clock.Advance(std::chrono::seconds(5));
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
}

TEST(Context, PastDeadlineEndsAtOnce) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), -std::chrono::seconds(1));
  ScopedCancel guard(cancel);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
}

TEST(Context, SleepOnFakeClockWithoutRealWaiting) {
  FakeClock clock;
  Context ctx = Context::Background(clock);
  std::atomic<bool> slept{false};
  std::thread t([&] { slept = ctx.Sleep(std::chrono::minutes(10)); });
  // Advancing before the sleeper has armed its timer would put its due time ten minutes after the
  // new time, and the join would never return.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::minutes(10));
  t.join();
  EXPECT_TRUE(slept);
}

TEST(Context, SleepEndsEarlyOnCancel) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  std::atomic<int> result{-1};
  std::thread t([&, c = ctx] { result = c.Sleep(std::chrono::hours(1)) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  t.join();
  EXPECT_EQ(result, 0);
  // Sleep stops its timer before returning, so a cancelled sleep leaves nothing pending on the
  // clock.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Context, OnDoneRunsOnceEvenWhenAlreadyDone) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  cancel();
  // The context has already ended, so the callback runs inside OnDone; the second cancel finds the
  // reason set and notifies nobody.
  auto sub = ctx.OnDone([&] { ++calls; });
  cancel();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace norvale
