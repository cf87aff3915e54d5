/*
 * Pins what callers can rely on without a real hub: the texts and the busy mark of the shared
 * errors, the refusals of the null hub, and the record that the recording hub keeps. The tests
 * need no clock, files or threads.
 */
#include "internal/analytics/null_hub.h"

#include <gtest/gtest.h>

#include "base/json_value.h"
#include "internal/analytics/recording_hub.h"

namespace norvale::analytics {
namespace {

TEST(AnalyticsApiTest, BusyErrorIsMarkedBusyWithItsText) {
  Error err = BusyError();
  EXPECT_EQ(err.text(), "analytics work queue is full; retry later");
  EXPECT_TRUE(IsBusy(err));
  EXPECT_FALSE(IsBusy(ErrNotConfigured));
}

TEST(AnalyticsApiTest, NullHubRefusesThePipeMethodAndClosesCleanly) {
  NullHub hub;
  auto ctx = Context::Background();
  auto answer = hub.Handle(ctx, R"({"op":"install"})");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().text(), "analytics is not configured in this build");
  EXPECT_FALSE(IsBusy(answer.error()));
  // An Error tests true when it holds a failure, so false here means that Close succeeded.
  EXPECT_FALSE(hub.Close(ctx));
  EXPECT_EQ(hub.ReportUninstall(ctx).text(), "no SDK client");
  // Events are dropped without effect.
  hub.AutoAttempt("boot", store::Intent{});
  hub.Ended(controller::Session{}, kEndDrop, 5s);
}

TEST(AnalyticsApiTest, RecordingHubKeepsCallsInOrder) {
  RecordingHub hub;
  // The calls go through the Events base, the way a producer sees a hub.
  Events& sink = hub;
  sink.AutoAttempt("setup", store::Intent{.mode = "fastest"});
  sink.Connected(controller::Session{.id = "ab", .trigger = "auto"});
  sink.Ended(controller::Session{.id = "ab"}, kEndUser, 2s);
  hub.SetHandleAnswer(json::Value{{"install", "id-1"}});
  auto ctx = Context::Background();
  auto answer = hub.Handle(ctx, "{}");
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ((*answer)["install"], "id-1");
  // Three entries for four calls: Handle is kept in its own list and not in this log.
  EXPECT_EQ(hub.Log(), (std::vector<std::string>{"auto:setup", "connected:auto", "ended:user"}));
  ASSERT_EQ(hub.EndedSessions().size(), 1u);
  EXPECT_EQ(hub.EndedSessions()[0].connected, 2s);
}

}  // namespace
}  // namespace norvale::analytics
