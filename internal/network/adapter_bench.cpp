// Discovery cost: discovery over injected tables of about 100 routes, a cache
// hit, and (the baseline) a bare netlink dump of this machine's route table.
#include <benchmark/benchmark.h>

#include "internal/network/adapter_cache.h"
#include "internal/network/discovery.h"
#include "platform/iphelper/fake_ip_helper.h"

namespace norvale::network {
namespace {

// Ten adapters with ten routes each. The same luid and index go into all three tables, because
// they tie an adapter to its interface and routes. Adapter 1 has the lowest interface metric, 10,
// but bears a product name, so discovery has a tempting adapter to pass over.
void FillHundredRoutes(iphelper::FakeIpHelper& ip) {
  for (std::uint32_t i = 1; i <= 10; ++i) {
    iphelper::Luid luid = static_cast<iphelper::Luid>(i) << 24;
    ip.adapters.push_back({.luid = luid, .index = i, .friendly_name = i == 1 ? "Norvale MASQUE" : "eth" + std::to_string(i),
                           .unicast = {{"10.0." + std::to_string(i) + ".2", iphelper::DadState::kPreferred}},
                           .dns_servers = {"10.0." + std::to_string(i) + ".1"}});
    ip.interfaces.push_back({.luid = luid, .index = i, .metric = 10 * i});
    for (std::uint32_t r = 0; r < 10; ++r) {
      // Only r = 0 has prefix length 0 and so is a default route; the other nine are /16 routes
      // that discovery has to read past.
      ip.routes.push_back({.luid = luid, .interface_index = i, .destination = "10." + std::to_string(r) + ".0.0",
                           .prefix_length = static_cast<std::uint8_t>(r == 0 ? 0 : 16),
                           .next_hop = "10.0." + std::to_string(i) + ".1", .metric = r});
    }
  }
}

void BM_DiscoverHundredRoutes(benchmark::State& state) {
  iphelper::FakeIpHelper ip;
  FillHundredRoutes(ip);
  Context ctx = Context::Background();
  for (auto _ : state) benchmark::DoNotOptimize(discoverPhysicalAdapter(ctx, ip));
}
BENCHMARK(BM_DiscoverHundredRoutes);

void BM_CacheHit(benchmark::State& state) {
  iphelper::FakeIpHelper ip;
  FillHundredRoutes(ip);
  // Nothing advances this clock, so the entry stored by the first Get never reaches its maximum
  // age and each timed call is a hit.
  FakeClock clock;
  std::atomic<std::uint64_t> generation{0};
  AdapterCache cache(clock, generation, [&](const Context& c) { return discoverPhysicalAdapter(c, ip); });
  Context ctx = Context::Background(clock);
  (void)cache.Get(ctx);
  for (auto _ : state) benchmark::DoNotOptimize(cache.Get(ctx));
}
BENCHMARK(BM_CacheHit);

void BM_NetlinkRouteDump(benchmark::State& state) {
  // Reads the real table, so the figure depends on the machine's routes.
  auto& ip = iphelper::SystemIpHelper();
  for (auto _ : state) benchmark::DoNotOptimize(ip.Routes());
}
BENCHMARK(BM_NetlinkRouteDump);

}  // namespace
}  // namespace norvale::network

BENCHMARK_MAIN();
