// Far-future waits on the clock and in contexts: they wait (as long as the
// clock can count), they never wrap round into the past and fire at once.
#include <gtest/gtest.h>

#include <limits>

#include "base/clock.h"
#include "base/context.h"
#include "base/saturating.h"

namespace norvale {
namespace {

// The product rows step just past these bounds: kLeast * -1 is 2^63, one more than kMost, so it
// must hold at kMost.
constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kLeast = std::numeric_limits<std::int64_t>::min();

TEST(Saturating, HoldsAtTheBounds) {
  struct Case {
    std::int64_t a, b, sum, difference, product;
  } cases[] = {
      {.a = 2, .b = 3, .sum = 5, .difference = -1, .product = 6},
      {.a = kMost, .b = 1, .sum = kMost, .difference = kMost - 1, .product = kMost},
      {.a = kLeast, .b = -1, .sum = kLeast, .difference = kLeast + 1, .product = kMost},
      {.a = kLeast, .b = 1, .sum = kLeast + 1, .difference = kLeast, .product = kLeast},
      {.a = -2, .b = kMost, .sum = kMost - 2, .difference = kLeast, .product = kLeast},
      {.a = 1, .b = kLeast, .sum = kLeast + 1, .difference = kMost, .product = kLeast},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SatAdd(c.a, c.b), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ(SatSub(c.a, c.b), c.difference) << c.a << " - " << c.b;
    EXPECT_EQ(SatMul(c.a, c.b), c.product) << c.a << " * " << c.b;
  }
  // Milliseconds become nanoseconds by a factor of 1,000,000, so kMost of them overflows and must
  // hold at the bound with the same sign, while 7 ms converts exactly.
  EXPECT_EQ(SatDuration<Duration>(std::chrono::milliseconds(kMost)), Duration::max());
  EXPECT_EQ(SatDuration<Duration>(std::chrono::milliseconds(-kMost)), Duration::min());
  EXPECT_EQ(SatDuration<Duration>(std::chrono::milliseconds(7)), std::chrono::milliseconds(7));
}

TEST(Clock, FarFutureTimersWait) {
  // The fake clock starts at 1000 hours of steady time, so adding either wait passes the largest
  // time point and the due time holds at SteadyTime::max().
  struct Case {
    const char* name;
    Duration wait;
  } cases[] = {
      {.name = "the longest duration", .wait = Duration::max()},
      {.name = "a millisecond short of it", .wait = Duration::max() - std::chrono::milliseconds(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    bool fired = false;
    auto timer = clock.AfterFunc(c.wait, [&] { fired = true; });
    // A hundred years is 876,000 hours, well inside the roughly 292 years that 64-bit nanoseconds
    // can count, so the timer must still be pending.
    clock.Advance(std::chrono::hours(24 * 365 * 100));
    EXPECT_FALSE(fired);
    EXPECT_EQ(clock.PendingTimers(), 1u);
    EXPECT_TRUE(timer->Stop());

    // The real clock's timer thread too: it must not wake for it.
    bool real_fired = false;
    // Stop returns true only while the timer is still in the thread's index, so the callback can
    // no longer run and reading real_fired afterwards is no data race.
    auto real = SystemClock().AfterFunc(c.wait, [&] { real_fired = true; });
    EXPECT_TRUE(real->Stop());
    EXPECT_FALSE(real_fired);
  }
}

TEST(Clock, FarFutureContextsWait) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), Duration::max());
  ScopedCancel guard(cancel);
  clock.Advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_FALSE(ctx.Done());
  // The parent's deadline already holds at SteadyTime::max(), so this equal deadline takes the
  // WithCancel path and arms no second timer.
  auto [child, cancel_child] = WithDeadline(ctx, SteadyTime::max());
  ScopedCancel child_guard(cancel_child);
  EXPECT_FALSE(child.Done());
  // A deadline at the other end has passed already.
  auto [past, cancel_past] = WithDeadline(Context::Background(clock), SteadyTime::min());
  // The time left, min minus the current steady time, holds at the lower bound instead of wrapping
  // to a large positive wait, so the context ends inside WithDeadline.
  ScopedCancel past_guard(cancel_past);
  EXPECT_TRUE(Is(past.Err(), ErrDeadlineExceeded));
}

}  // namespace
}  // namespace norvale
