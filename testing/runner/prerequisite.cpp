/*
 * Both answers are read afresh on each call, so a test that changes CI sees the effect at once.
 */
#include "testing/runner/prerequisite.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace norvale::testing {

bool InCi() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  const std::string_view value(ci);
  return value == "true" || value == "1";
}

bool RunningAsRoot() { return ::geteuid() == 0; }

}  // namespace norvale::testing
