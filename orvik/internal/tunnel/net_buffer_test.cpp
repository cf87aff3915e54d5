// The buffer pool and the context-bound pause.
#include <gtest/gtest.h>

#include <thread>

#include "orvik/internal/tunnel/net_buffer.h"
#include "orvik/internal/tunnel/sleep_ctx.h"

namespace norvale::orvik::tunnel {
namespace {

TEST(NetBufferTest, RefusesAnEmptyCapacity) {
  for (int capacity : {0, -1}) {
    auto pool = NetBuffer::NewNetBuffer(capacity);
    ASSERT_FALSE(pool.ok()) << capacity;
    EXPECT_EQ(pool.error().text(), "capacity must be greater than 0");
  }
}

TEST(NetBufferTest, ReusesOnlyBuffersOfItsCapacity) {
  auto pool = NetBuffer::NewNetBuffer(1200);
  ASSERT_TRUE(pool.ok());
  NetBuffer::Buffer a = (*pool)->Get();
  EXPECT_EQ(a.size(), 1200u);
  // Moving a vector keeps its heap block, so this address still identifies the buffer after it has
  // gone through the pool.
  const std::uint8_t* storage = a.data();
  a.resize(20);  // a short packet was read into it
  (*pool)->Put(std::move(a));
  NetBuffer::Buffer again = (*pool)->Get();
  EXPECT_EQ(again.data(), storage) << "the same storage comes back";
  EXPECT_EQ(again.size(), 1200u) << "at full length";

  NetBuffer::Buffer other(64);
  const std::uint8_t* other_storage = other.data();
  (*pool)->Put(std::move(other));
  // `again` still holds the one buffer the pool had, so Get would hand out `other` here if Put had
  // kept it.
  NetBuffer::Buffer next = (*pool)->Get();
  EXPECT_NE(next.data(), other_storage) << "a buffer of another capacity is dropped";
}

TEST(SleepCtxTest, EndsWithTheDurationOrTheContext) {
  FakeClock clock;
  struct Case {
    const char* name;
    Duration d;
    bool cancel_first;
    bool want_err;
  } cases[] = {
      {.name = "zero on a live context", .d = 0s, .cancel_first = false, .want_err = false},
      {.name = "negative on a live context", .d = -1s, .cancel_first = false, .want_err = false},
      {.name = "zero on an ended context", .d = 0s, .cancel_first = true, .want_err = true},
      {.name = "a second on an ended context", .d = 1s, .cancel_first = true, .want_err = true},
  };
  for (const Case& c : cases) {
    auto [ctx, cancel] = WithCancel(Context::Background(clock));
    if (c.cancel_first) cancel();
    // Nothing advances the clock in this loop, so the one-second case returns only because its
    // context has ended; the zero and negative cases return before reaching Sleep.
    Error err = sleepCtx(ctx, c.d);
    EXPECT_EQ(static_cast<bool>(err), c.want_err) << c.name;
    if (c.want_err) {
      EXPECT_TRUE(Is(err, ErrCanceled)) << c.name;
    }
    cancel();
  }

  // A full second on the fake clock, and a cancel in the middle of one.
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  // Starts as a non-empty error, so the empty result checked after the first join can only come
  // from sleepCtx.
  Error slept = Error::New("unset");
  std::thread t([&, c = ctx] { slept = sleepCtx(c, 1s); });
  // The sleeper's timer must be set before the clock moves; otherwise the second could pass before
  // its wait begins, and join would hang.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(1s);
  t.join();
  EXPECT_FALSE(slept);
  std::thread t2([&, c = ctx] { slept = sleepCtx(c, 1s); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  // The clock stays put this time, so only the cancel can end the wait.
  cancel();
  t2.join();
  EXPECT_TRUE(Is(slept, ErrCanceled));
}

}  // namespace
}  // namespace norvale::orvik::tunnel
