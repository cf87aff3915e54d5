/*
 * Captures the process log and parses an event with a malformed name, to check that the library's
 * complaint arrives there.
 */
#include "measurement-sdk/sdk/measurementpb/log_route.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "measurement-sdk/sdk/measurementpb/measurement.h"

namespace norvale::msdk::measurementpb {
namespace {

TEST(LogRoute, LibraryLinesReachOurLogger) {
#ifdef NDEBUG
  GTEST_SKIP() << "the library checks UTF-8 only in builds without NDEBUG";
#endif
  std::vector<std::string> lines;
  SetLogOutput([&](std::string_view line) { lines.emplace_back(line); }, LogZone::kUtc);
  RouteLibraryLog();
  RouteLibraryLog();  // a second call changes nothing

  Event e;
  // The byte 0xff never occurs in valid UTF-8.
  e.set_name("bad \xff name");
  const std::string bytes = e.SerializeAsString();
  Event back;
  EXPECT_TRUE(back.ParseFromString(bytes));  // passed on, only reported
  EXPECT_EQ(back.name(), e.name());
  // Restored before the ASSERT below, which can return early: the installed callback refers to the
  // local vector.
  ResetLogOutput();

  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("protobuf error"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("msdk.measurement.Event.name"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("\xff"), std::string::npos);  // names the field, never the bytes
}

}  // namespace
}  // namespace norvale::msdk::measurementpb
