// A test that needs something of the machine (root, swtpm, Xvfb, openvpn, a
// private bus) skips where that is missing, saying why. In CI ($CI is "true" or
// "1", and the suite runs as root after scripts/setup) a missing prerequisite
// is a fault of the machine, so the same test fails with that reason instead:
// nothing is quietly left out there.
#pragma once

#include <gtest/gtest.h>

namespace norvale::testing {

// True when the environment says the suite runs in CI.
bool InCi();

// True when the process runs as root.
bool RunningAsRoot();

}  // namespace norvale::testing

// NORVALE_REQUIRE(condition, reason): returns from the test (or its SetUp)
// unless `condition` holds; skipped with `reason`, or failed with it in CI.
// `reason` is streamed, so it may be `"text: " << detail`.
#define NORVALE_REQUIRE(condition, reason)                            \
  if (condition) {                                                    \
  } else if (::norvale::testing::InCi())                              \
    GTEST_FAIL() << "cannot run, and CI runs every test: " << reason; \
  else                                                                \
    GTEST_SKIP() << reason

// The common case: a test that must run as root.
#define NORVALE_REQUIRE_ROOT(reason) NORVALE_REQUIRE(::norvale::testing::RunningAsRoot(), reason)
