/*
 * Runs the logind source against a fake login1 service on a private bus and checks both the query
 * and the posted codes. A second test uses an address without a bus.
 */
#include "platform/window/logind_session_source.h"

#include <gtest/gtest.h>

#include "platform/window/window_system.h"
#include "testing/runner/prerequisite.h"
#include "testing/ui/fake_login1.h"
#include "testing/ui/posted_messages.h"

namespace norvale::platform::window {
namespace {

TEST(LogindSessionSourceTest, QueriesAndPostsChanges) {
  norvale::testing::FakeLogin1 login1;
  Error err = login1.Start();
  NORVALE_REQUIRE(!err, "no private bus here: " << err.text());
  norvale::testing::PostedMessages posted;
  const WindowHandle window = posted.OpenWindow();
  // Declared after the bus and the message sink, so it is destroyed first: even when an assertion
  // leaves the test early, the watcher is joined before either goes away.
  LogindSessionSource source(posted, login1.address());

  auto info = source.Query();
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->level, 1u);
  EXPECT_EQ(info->session_flags, 1);
  EXPECT_EQ(info->connect_state, 0u);

  ASSERT_TRUE(source.Register(window));
  login1.SetLocked(true);
  auto got = posted.WaitAndDrain();
  // One property change must post exactly one message.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].window, window);
  EXPECT_EQ(got[0].message, kWmWtsSessionChange);
  EXPECT_EQ(got[0].wparam, 7u);
  login1.SetActive(false);
  got = posted.WaitAndDrain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].wparam, 2u);

  // The watcher is still running here; the query works beside it because it opens its own
  // connection.
  info = source.Query();
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->session_flags, 0);  // locked
  EXPECT_EQ(info->connect_state, 4u);  // not active: disconnected

  login1.SetLocked(false);
  got = posted.WaitAndDrain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].wparam, 8u);
  source.Unregister(window);
}

TEST(LogindSessionSourceTest, NoBusMeansTheQueryFails) {
  norvale::testing::PostedMessages posted;
  // Nothing listens at this path, so Query and Register both fail while opening the bus, and no
  // watcher starts.
  LogindSessionSource source(posted, "unix:path=/nonexistent/norvale-bus");
  EXPECT_FALSE(source.Query().ok());
  EXPECT_FALSE(source.Register(posted.OpenWindow()));
}

}  // namespace
}  // namespace norvale::platform::window
