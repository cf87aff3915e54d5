// The route generation: a process-wide counter that the default-route watcher
// raises when a new IPv4 default route appears on a non-product adapter, so
// that the physical-adapter cache, which remembers the generation it was filled
// under, discovers afresh at once.
#pragma once

#include <atomic>
#include <cstdint>

namespace norvale::network {

std::atomic<std::uint64_t>& RouteGeneration();

}  // namespace norvale::network
