/*
 * Checks root resolution and path building against fixed strings and the live file system.
 */
#include "platform/fs/root.h"

#include <gtest/gtest.h>

namespace norvale::platform {
namespace {

TEST(PlatformRoot, RequiresAbsoluteExistingPath) {
  EXPECT_EQ(ResolvePlatformRoot("").error().text(), "platform root: NORVALE_PLATFORM_ROOT is not set");
  EXPECT_EQ(ResolvePlatformRoot("relative/root").error().text(),
            "platform root: NORVALE_PLATFORM_ROOT must be an absolute path");
  // The cause must stay recognisable through the "platform root" text wrapped around it.
  EXPECT_TRUE(IsNotExist(ResolvePlatformRoot("/nonexistent-norvale-root").error()));
  auto tmp = ResolvePlatformRoot("/tmp/../tmp");
  ASSERT_TRUE(tmp.ok());
  EXPECT_EQ(*tmp, "/tmp");
}

TEST(PlatformRoot, WindowsPathsMapUnderRoot) {
  EXPECT_EQ(ProgramDataDir("/r"), "/r/ProgramData/Norvale");
  EXPECT_EQ(PipePath("/r", "Norvale.Service.v1"), "/r/pipe/Norvale.Service.v1");
  // Two levels are dropped: the program's name, then its folder.
  EXPECT_EQ(InstallRootOf("/opt/Norvale/bin/norvale-service"), "/opt/Norvale");
  // The result depends on where the test binary sits, so only a non-empty path is expected.
  auto root = InstallRoot();
  ASSERT_TRUE(root.ok());
  EXPECT_FALSE(root->empty());
}

}  // namespace
}  // namespace norvale::platform
