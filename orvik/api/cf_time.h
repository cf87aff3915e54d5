// The time form the registration API expects for the moment the terms of
// service were accepted: local date and time with milliseconds and a numeric
// offset, "2026-03-05T14:03:07.250+01:00". UTC prints "+00:00", never "Z".
#pragma once

#include <string>

#include "base/clock.h"

namespace norvale::orvik::api {

// `t` in the local time of `clock` (its LocalOffset at `t`); milliseconds are
// cut, not rounded, and an offset's seconds are dropped.
std::string TimeAsCfString(WallTime t, const Clock& clock = SystemClock());

}  // namespace norvale::orvik::api
