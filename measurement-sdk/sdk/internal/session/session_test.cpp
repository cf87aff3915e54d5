/*
 * Drives State with hand-picked times to pin its limits: the timeout boundary, the one-second
 * minimum and saturation at the ends of the 64-bit range.
 */
#include "measurement-sdk/sdk/internal/session/session.h"

#include <gtest/gtest.h>

#include <limits>

namespace norvale::msdk::session {
namespace {

TEST(SessionTest, ExpiresOnlyInTheBackgroundAfterThirtyMinutes) {
  State s;
  EXPECT_TRUE(s.Enter(10'000));
  EXPECT_EQ(s.no, 1);
  EXPECT_EQ(s.id, 10);
  EXPECT_EQ(s.Leave(20'000), 10'000);
  // Left at 20'000 and back at 1'820'000: the gap of 1'800'000 equals the timeout and does not
  // exceed it.
  EXPECT_FALSE(s.Enter(20'000 + kTimeoutMs));  // exactly 30 minutes: the same session
  EXPECT_EQ(s.no, 1);
  EXPECT_EQ(s.Leave(30'000 + kTimeoutMs), 10'000);
  EXPECT_TRUE(s.Enter(30'000 + 2 * kTimeoutMs + 1));  // one millisecond more: a new one
  EXPECT_EQ(s.no, 2);
  EXPECT_EQ(s.se, 0);
  // Both visits of 10'000 remain in the lifetime total although the new session restarted se at 0.
  EXPECT_EQ(s.lte, 20'000);
}

TEST(SessionTest, ShortVisitsAddNoEngagement) {
  State s;
  s.Enter(0);
  EXPECT_EQ(s.Leave(999), 0);
  EXPECT_EQ(s.last_activity_ms, 999);
  EXPECT_EQ(s.lte, 0);
  EXPECT_EQ(s.Leave(5000), 0);  // not visible
}

TEST(SessionTest, StoredValuesSaturate) {
  State s;
  s.lte = std::numeric_limits<std::int64_t>::max();
  s.no = std::numeric_limits<std::int64_t>::max();
  s.Enter(0);
  EXPECT_EQ(s.no, std::numeric_limits<std::int64_t>::max());
  s.Leave(2000);
  EXPECT_EQ(s.lte, std::numeric_limits<std::int64_t>::max());
  State old;
  old.live = true;
  old.last_activity_ms = std::numeric_limits<std::int64_t>::max();
  // The difference is below the 64-bit range, so it has to clamp.
  EXPECT_FALSE(old.Expire(std::numeric_limits<std::int64_t>::min()));
}

}  // namespace
}  // namespace norvale::msdk::session
