// The physical-adapter cache on a fake clock: age, route generation, cached
// errors, one discovery at a time and callers that give up while waiting.
#include "internal/network/adapter_cache.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/network/discovery.h"
#include "platform/iphelper/fake_ip_helper.h"

namespace norvale::network {
namespace {

using iphelper::DadState;

// Runs the cache over injected tables holding one usable adapter with one default route. cache_ is
// declared last because it refers to the clock and the generation, which must be built before it
// and outlive it.
class AdapterCacheTest : public ::testing::Test {
 protected:
  AdapterCacheTest()
      : cache_(clock_, generation_, [this](const Context& ctx) { return discoverPhysicalAdapter(ctx, ip_); }) {
    ip_.adapters = {{.luid = 1 << 24, .index = 1, .friendly_name = "Ethernet",
                     .unicast = {{"192.168.1.20", DadState::kPreferred}}, .dns_servers = {"192.168.1.1"}}};
    ip_.routes = {{.luid = 1 << 24, .interface_index = 1, .prefix_length = 0, .next_hop = "192.168.1.1"}};
  }
  // Contexts run on the fake clock too, so no test depends on real time passing.
  Context Ctx() { return Context::Background(clock_); }

  FakeClock clock_;
  std::atomic<std::uint64_t> generation_{0};
  iphelper::FakeIpHelper ip_;
  AdapterCache cache_;
};

TEST_F(AdapterCacheTest, AnswerCachedForTwoSecondsOfOneGeneration) {
  auto first = cache_.Get(Ctx());
  clock_.Advance(std::chrono::seconds(1));
  auto second = cache_.Get(Ctx());
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, *second);
  // route_reads counts the discoveries that ran, and so tells a hit from a miss.
  EXPECT_EQ(ip_.route_reads, 1);

  generation_++;  // a default route came
  ASSERT_TRUE(cache_.Get(Ctx()).ok());
  EXPECT_EQ(ip_.route_reads, 2);

  // The entry dates from the discovery just above: at 1999 ms it is still used, and at 2000 ms it
  // is not, because the age must be below the limit.
  clock_.Advance(std::chrono::milliseconds(1999));
  ASSERT_TRUE(cache_.Get(Ctx()).ok());
  EXPECT_EQ(ip_.route_reads, 2);
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(cache_.Get(Ctx()).ok());
  EXPECT_EQ(ip_.route_reads, 3);
}

TEST_F(AdapterCacheTest, ErrorsAreCachedLikeAnswers) {
  ip_.routes.clear();
  auto first = cache_.Get(Ctx());
  // The route is back, but the stored error still answers until the generation changes.
  ip_.routes = {{.luid = 1 << 24, .interface_index = 1, .prefix_length = 0, .next_hop = "192.168.1.1"}};
  clock_.Advance(std::chrono::seconds(1));
  auto second = cache_.Get(Ctx());
  ASSERT_FALSE(first.ok());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "discover underlying network: no physical default route");
  EXPECT_EQ(ip_.route_reads, 1);
  generation_++;
  EXPECT_TRUE(cache_.Get(Ctx()).ok());
}

TEST_F(AdapterCacheTest, GenerationReadBeforeDiscoveryIsStored) {
  // A default route arriving while discovery runs must force the next call to
  // discover again.
  ip_.on_routes = [this] {
    // Only the first discovery bumps the generation, from 0 to 1. Its entry is stored under 0, so
    // the second Get misses and stores under 1, and the third hits.
    if (ip_.route_reads == 1) generation_++;
  };
  ASSERT_TRUE(cache_.Get(Ctx()).ok());
  ASSERT_TRUE(cache_.Get(Ctx()).ok());
  EXPECT_EQ(ip_.route_reads, 2);
  ASSERT_TRUE(cache_.Get(Ctx()).ok());
  EXPECT_EQ(ip_.route_reads, 2);
}

TEST_F(AdapterCacheTest, CancelledWaiterLeavesAtOnceAndCacheUntouched) {
  Event in_discovery, release;
  // Holds the first caller inside discovery, and so in possession of the slot, until the test lets
  // it go.
  ip_.on_routes = [&] {
    in_discovery.Set();
    release.Wait(Context::Background());
  };
  std::thread first([&] { EXPECT_TRUE(cache_.Get(Ctx()).ok()); });
  ASSERT_TRUE(in_discovery.Wait(Context::Background()));

  auto [ctx, cancel] = WithCancel(Ctx());
  std::thread waiter([&, c = ctx] {
    auto got = cache_.Get(c);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.error(), ErrCanceled));
  });
  // It makes no difference whether the waiter has reached its wait yet; it ends with the
  // cancellation either way.
  cancel();
  waiter.join();  // returns while the first discovery still runs
  EXPECT_EQ(ip_.route_reads, 1);

  release.Set();
  first.join();
  ip_.on_routes = nullptr;
  ASSERT_TRUE(cache_.Get(Ctx()).ok());
  EXPECT_EQ(ip_.route_reads, 1);  // the first answer is cached
}

TEST_F(AdapterCacheTest, CancellationDuringDiscoveryIsNeverCached) {
  auto [ctx, cancel] = WithCancel(Ctx());
  // The context ends in the middle of discovery, which may still come back with a good answer; Get
  // must discard it.
  ip_.on_routes = [c = cancel] { c(); };
  auto got = cache_.Get(ctx);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrCanceled));
  ip_.on_routes = nullptr;
  ASSERT_TRUE(cache_.Get(Ctx()).ok());
  // A second read shows that the first call left nothing behind.
  EXPECT_EQ(ip_.route_reads, 2);
}

}  // namespace
}  // namespace norvale::network
