/*
 * Checks the request logic against a fake that logs calls in order, numbers its handles from 1 and
 * fails the operations a test names. Logs are compared whole, so an extra or missing call fails
 * the test too. An Error converts to true when it holds a failure, hence ASSERT_FALSE on calls
 * that should succeed. The last test uses the real calls with an unreachable bus address.
 */
#include "platform/power/power_request.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/power/fake_power_calls.h"

namespace norvale::power {
namespace {

using Log = std::vector<std::string>;

class PowerRequestTest : public ::testing::Test {
 protected:
  FakePowerCalls fake_;
  // Declared after fake_, because the calls it is built from point back at the fake, which must be
  // built first and destroyed last.
  PowerRequest request_{fake_.Calls()};
  Context ctx_ = Context::Background();
};

TEST_F(PowerRequestTest, AcquireHoldsOnceAndReleaseClearsAndCloses) {
  ASSERT_FALSE(request_.Acquire(ctx_));
  ASSERT_FALSE(request_.Acquire(ctx_));  // already active: nothing new
  EXPECT_TRUE(request_.active());
  EXPECT_EQ(fake_.Open(), (std::map<PowerHandle, bool>{{1, true}}));
  ASSERT_FALSE(request_.Release());
  ASSERT_FALSE(request_.Release());  // nothing open: nothing to do
  EXPECT_TRUE(fake_.Open().empty());
  EXPECT_EQ(fake_.Log(), (Log{"create", "set 1", "clear 1", "close 1"}));
}

TEST_F(PowerRequestTest, FailedCreateKeepsNothing) {
  fake_.Fail("create", {Error::New("no memory")});
  EXPECT_EQ(request_.Acquire(ctx_).text(), "create power request: no memory");
  EXPECT_EQ(request_.handle(), 0u);
  // A failed create leaves the wish standing, and the retry below succeeds because the one queued
  // failure is used up.
  EXPECT_TRUE(request_.wanted());
  ASSERT_FALSE(request_.Acquire(ctx_));
  EXPECT_TRUE(request_.active());
}

TEST_F(PowerRequestTest, FailedSetLeavesNoHandle) {
  fake_.Fail("set", {Error::New("denied")});
  Error err = request_.Acquire(ctx_);
  EXPECT_EQ(err.text(), "set power request: denied");
  EXPECT_EQ(request_.handle(), 0u);
  EXPECT_FALSE(request_.active());
  EXPECT_TRUE(fake_.Open().empty());
  // No clear appears, since the set failed and the request never became active.
  EXPECT_EQ(fake_.Log(), (Log{"create", "set 1", "close 1"}));
}

TEST_F(PowerRequestTest, FailedCloseBlocksTheNextAcquireUntilAReleaseCloses) {
  fake_.Fail("set", {Error::New("denied")});
  fake_.Fail("close", {Error::New("stuck")});
  EXPECT_EQ(request_.Acquire(ctx_).text(), "set power request: denied\nclose power request: stuck");
  EXPECT_EQ(request_.handle(), 1u);

  EXPECT_EQ(request_.Acquire(ctx_).text(), "previous power request handle is still open");
  EXPECT_EQ(fake_.Log().size(), 3u) << "no second handle beside the leaked one";

  ASSERT_FALSE(request_.Release());  // the close works this time
  ASSERT_FALSE(request_.Acquire(ctx_));
  EXPECT_EQ(fake_.Open(), (std::map<PowerHandle, bool>{{2, true}}));
}

TEST_F(PowerRequestTest, FailedClearStillClosesAndReportsTheClear) {
  ASSERT_FALSE(request_.Acquire(ctx_));
  fake_.Fail("clear", {Error::New("busy")});
  EXPECT_EQ(request_.Release().text(), "clear power request: busy");
  EXPECT_EQ(request_.handle(), 0u);
  EXPECT_FALSE(request_.active());
}

TEST_F(PowerRequestTest, ClosedOrEndedContextNeverAcquires) {
  auto [ended, cancel] = WithCancel(ctx_);
  cancel();
  ASSERT_FALSE(request_.Acquire(ended));
  // An ended context is turned away before the wish is recorded, so a later Resume would do
  // nothing.
  EXPECT_FALSE(request_.wanted());
  ASSERT_FALSE(request_.Acquire(ctx_));
  ASSERT_FALSE(request_.Close());
  ASSERT_FALSE(request_.Acquire(ctx_));
  ASSERT_FALSE(request_.Resume(ctx_));
  EXPECT_EQ(fake_.Log(), (Log{"create", "set 1", "clear 1", "close 1"}));
}

TEST_F(PowerRequestTest, ResumeRecreatesOnlyAWantedRequest) {
  ASSERT_FALSE(request_.Resume(ctx_));  // never wanted
  EXPECT_TRUE(fake_.Log().empty());

  ASSERT_FALSE(request_.Acquire(ctx_));
  ASSERT_FALSE(request_.Resume(ctx_));
  EXPECT_EQ(fake_.Log(), (Log{"create", "set 1", "clear 1", "close 1", "create", "set 2"}));
  EXPECT_TRUE(request_.active());

  ASSERT_FALSE(request_.Release());
  ASSERT_FALSE(request_.Resume(ctx_));  // released: not wanted any more
  EXPECT_TRUE(fake_.Open().empty());
}

TEST_F(PowerRequestTest, ResumeStopsWhenTheOldHandleWillNotClose) {
  ASSERT_FALSE(request_.Acquire(ctx_));
  fake_.Fail("close", {Error::New("stuck")});
  EXPECT_EQ(request_.Resume(ctx_).text(), "close power request: stuck");
  // The clear worked and the close failed, so handle 1 stays recorded but inactive and no second
  // create follows.
  EXPECT_EQ(fake_.Log(), (Log{"create", "set 1", "clear 1", "close 1"}));

  fake_.Fail("set", {Error::New("denied")});
  // This Resume closes handle 1 without another clear, creates handle 2, fails to set it and
  // closes it too.
  EXPECT_EQ(request_.Resume(ctx_).text(), "set power request: denied");
  EXPECT_EQ(request_.handle(), 0u);
}

TEST(SystemPowerRequestTest, WithoutASystemBusTheSetFailsAndNothingStaysOpen) {
  // Points the bus client at a socket that does not exist, so the outcome does not depend on
  // whether the machine has a system bus.
  ASSERT_EQ(::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/norvale-test-bus", 1), 0);
  PowerRequest system = NewSystemPowerRequest();
  auto ctx = Context::Background();
  Error err = system.Acquire(ctx);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("set power request: connect to the system bus: ")) << err.text();
  EXPECT_EQ(system.handle(), 0u);
  EXPECT_FALSE(system.Close());

  // Away mode never contacts the bus, so it becomes active under the same address.
  PowerRequest away = NewAwayModePowerRequest();
  ASSERT_FALSE(away.Acquire(ctx));
  EXPECT_TRUE(away.active());
  ASSERT_FALSE(away.Close());
  EXPECT_EQ(away.handle(), 0u);
}

}  // namespace
}  // namespace norvale::power
