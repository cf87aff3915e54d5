// DnsFlushResolverCache of dnsapi.dll. The service owns no resolver cache on
// this machine, so the call is recorded (counted) and succeeds, unless a test
// has told it to fail.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace norvale::platform::registry {

// Empties the DNS client's resolver cache; on failure the system's error.
Error FlushResolverCache();

// Number of calls so far in this process.
std::uint64_t FlushResolverCacheCalls();

// Later calls fail with `err` (empty: succeed again). Tests only.
void SetFlushResolverCacheFaultForTest(Error err);

}  // namespace norvale::platform::registry
