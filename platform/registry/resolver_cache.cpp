// The recorded resolver-cache flush (see resolver_cache.h).
#include "platform/registry/resolver_cache.h"

#include <atomic>
#include <mutex>

namespace norvale::platform::registry {
namespace {
std::atomic<std::uint64_t> calls{0};
std::mutex fault_mu;
Error fault;
}  // namespace

Error FlushResolverCache() {
  // Counted before the fault is read, so a call that is told to fail counts too.
  calls.fetch_add(1);
  std::lock_guard lock(fault_mu);
  // The fault stays set, so later calls fail as well until an empty one replaces it.
  return fault;
}

std::uint64_t FlushResolverCacheCalls() { return calls.load(); }

void SetFlushResolverCacheFaultForTest(Error err) {
  std::lock_guard lock(fault_mu);
  fault = std::move(err);
}

}  // namespace norvale::platform::registry
