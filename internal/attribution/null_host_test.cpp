/*
 * Runs the null host on a second thread and checks that it ends, with done set, once its context
 * is cancelled.
 */
#include "internal/attribution/host.h"

#include <thread>

#include <gtest/gtest.h>

namespace norvale::attribution {
namespace {

TEST(NullHostTest, RunEndsWithItsContextAndSetsDone) {
  NullHost host;
  EXPECT_FALSE(host.CampaignDetails().ok);
  host.Apply(true, store::RemoteConfig{{"a", true}});
  host.Payable("first_open_ip_us");
  auto [ctx, cancel] = WithCancel(Context::Background());
  Event running;
  std::thread run([&, c = ctx] { host.Run(c, running); });
  // Holds whether or not the thread has started, as the context is still live.
  EXPECT_FALSE(host.Done().IsSet());
  cancel();
  run.join();
  EXPECT_TRUE(host.Done().IsSet());
}

}  // namespace
}  // namespace norvale::attribution
