// Forgets every tracked flow of the caller's network namespace, so that flows
// opened before a filter change are decided again by the new set (the filter
// engine re-authorises open flows when its filters change).
#pragma once

#include "base/error.h"

namespace norvale::platform::wfp {

Error FlushConntrack();

}  // namespace norvale::platform::wfp
