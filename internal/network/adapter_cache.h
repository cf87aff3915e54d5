// The physical-adapter cache. Every new connection of the physical transport
// asks for the adapter, so discovery (three system tables) runs at most once
// per 2 seconds and route generation; one discovery at a time, callers that
// arrive meanwhile wait or leave when their context ends. A failed discovery
// is remembered like an answer; a cancelled one never is.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "internal/network/adapter.h"

namespace norvale::network {

class AdapterCache {
 public:
  using Discover = std::function<Result<Adapter>(const Context&)>;

  // `discover` runs on a miss; `generation` is the route generation the cache
  // checks (both outlive the cache). Ages are read on `clock`.
  AdapterCache(Clock& clock, std::atomic<std::uint64_t>& generation, Discover discover);

  // The current physical adapter (or the cached error); the context's error
  // when it ends while waiting or discovering.
  Result<Adapter> Get(const Context& ctx);

  static constexpr Duration kMaxAge = std::chrono::seconds(2);

 private:
  Clock& clock_;
  std::atomic<std::uint64_t>& generation_;
  Discover discover_;
  // The one-slot semaphore: pending means free.
  Signal free_;
  // Guarded by the semaphore.
  struct Entry {
    Adapter adapter;
    Error err;
    SteadyTime at;
    std::uint64_t generation = 0;
  };
  std::optional<Entry> entry_;
};

// The process's physical adapter, through its cache over the system tables.
Result<Adapter> PhysicalAdapter(const Context& ctx);

}  // namespace norvale::network
