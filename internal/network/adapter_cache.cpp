// The physical-adapter cache (see adapter_cache.h).
#include "internal/network/adapter_cache.h"

#include "internal/network/discovery.h"
#include "internal/network/route_generation.h"

namespace norvale::network {

AdapterCache::AdapterCache(Clock& clock, std::atomic<std::uint64_t>& generation, Discover discover)
    : clock_(clock), generation_(generation), discover_(std::move(discover)) {
  // The slot starts free; without this the first Get would wait until its context ended.
  free_.Raise();
}

Result<Adapter> AdapterCache::Get(const Context& ctx) {
  if (!free_.Wait(ctx)) return ctx.Err();
  // Frees the slot on every way out, error returns included.
  struct Release {
    Signal& s;
    ~Release() { s.Raise(); }
  } release{free_};

  // The slot may be won by a caller whose context has ended meanwhile.
  if (Error e = ctx.Err()) return e;
  std::uint64_t generation = generation_.load();
  SteadyTime now = clock_.Steady();
  if (entry_ && now - entry_->at < kMaxAge && entry_->generation == generation) {
    if (entry_->err) return entry_->err;
    return entry_->adapter;
  }
  Result<Adapter> found = discover_(ctx);
  // Returns before entry_ is touched, so an earlier entry survives a cancelled discovery.
  if (Error e = ctx.Err()) return e;
  entry_ = Entry{.adapter = found.ok() ? *found : Adapter{},
                 .err = found.error(),
                 .at = clock_.Steady(),
                 .generation = generation};
  return found;
}

Result<Adapter> PhysicalAdapter(const Context& ctx) {
  static AdapterCache* cache = new AdapterCache(SystemClock(), RouteGeneration(), [](const Context& c) {
    return discoverPhysicalAdapter(c, iphelper::SystemIpHelper());
  });  // lives for the process
  return cache->Get(ctx);
}

}  // namespace norvale::network
