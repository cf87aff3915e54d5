// The mapping of Windows program names onto this machine's layout.
#include "platform/programs/program_files.h"

#include <gtest/gtest.h>

namespace norvale::platform {
namespace {

// Checks the name mapping against a fixed folder, then the lookup through the running binary and
// through an override. The override is shared by the whole process, so the second test clears it
// before it ends and compares with the path read at the start.
TEST(ProgramFiles, MapsWindowsNamesBesideAndBelowTheProgram) {
  struct Case {
    const char* name;
    const char* input;
    const char* want;
  };
  for (const Case& c : {
           Case{.name = "helper", .input = "norvale-network.exe", .want = "/opt/n/bin/norvale-network"},
           Case{.name = "openvpn", .input = "openvpn\\openvpn.exe", .want = "/opt/n/bin/openvpn/openvpn"},
           Case{.name = "no suffix", .input = "tool", .want = "/opt/n/bin/tool"},
           Case{.name = "suffix alone", .input = ".exe", .want = "/opt/n/bin/.exe"},
       }) {
    EXPECT_EQ(ProgramFileIn("/opt/n/bin", c.input), c.want) << c.name;
  }
}

TEST(ProgramFiles, FollowsTheRunningProgramOrItsOverride) {
  auto real = OwnProgramPath();
  ASSERT_TRUE(real.ok());
  // Ties the test to the name its binary is built under.
  EXPECT_TRUE(real->ends_with("/platform_programs_test")) << *real;
  SetOwnProgramPathForTest("/srv/x/norvale-service");
  EXPECT_EQ(*ProgramFile("openvpn\\openvpn.exe"), "/srv/x/openvpn/openvpn");
  SetOwnProgramPathForTest("");
  EXPECT_EQ(*OwnProgramPath(), *real);
}

}  // namespace
}  // namespace norvale::platform
