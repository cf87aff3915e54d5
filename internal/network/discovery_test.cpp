// Physical adapter discovery on injected tables, route choice, adapter lookup
// by name and the tunnel transport's argument checks.
#include "internal/network/discovery.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/network/errors.h"
#include "internal/network/find_adapter.h"
#include "internal/network/transports.h"
#include "platform/iphelper/fake_ip_helper.h"

namespace norvale::network {
namespace {

using iphelper::AdapterRow;
using iphelper::DadState;
using iphelper::FakeIpHelper;
using iphelper::RouteRow;

// LUIDs are the keys that join the three tables: a route or interface row reaches its adapter by
// this value, so they must differ from each other.
constexpr iphelper::Luid kEth = 0x6000001000000;
constexpr iphelper::Luid kWifi = 0x4700002000000;
constexpr iphelper::Luid kMasque = 0x3500003000000;
constexpr iphelper::Luid kShout = 0x3500004000000;

// The defaults make an adapter that discovery accepts. A case overrides the addresses or the DNS
// servers to break just that part.
AdapterRow Eth(std::vector<iphelper::UnicastAddress> unicast = {{"192.168.1.20", DadState::kPreferred}},
               std::vector<std::string> dns = {"192.168.1.1"}) {
  return {.luid = kEth, .index = 1, .friendly_name = "Ethernet", .unicast = unicast, .dns_servers = dns};
}
// Two DNS servers, so a comparison with the expected adapter also checks that their order is kept.
AdapterRow Wifi() {
  return {.luid = kWifi,
          .index = 2,
          .friendly_name = "Wi-Fi",
          .unicast = {{"10.0.0.5", DadState::kPreferred}},
          .dns_servers = {"10.0.0.1", "10.0.0.2"}};
}
// This row has a preferred address and an IPv4 DNS server, so its name alone is what keeps it from
// being chosen.
AdapterRow Masque() {
  return {.luid = kMasque,
          .index = 3,
          .friendly_name = "Norvale MASQUE",
          .unicast = {{"172.16.0.2", DadState::kPreferred}},
          .dns_servers = {"1.1.1.1"}};
}
// The prefix length of 0 is what makes this a default route for discovery; the destination text is
// not read there.
RouteRow Default(iphelper::Luid luid, std::uint32_t index, std::string gw, std::uint32_t metric) {
  return {.luid = luid, .interface_index = index, .destination = "0.0.0.0", .prefix_length = 0,
          .next_hop = std::move(gw), .metric = metric};
}

struct Case {
  std::string name;
  std::vector<AdapterRow> adapters;
  // May stay empty: an adapter without a row here counts with interface metric 0.
  std::vector<iphelper::InterfaceRow> interfaces;
  std::vector<RouteRow> routes;
  Adapter want;
  // Empty means success is expected and `want` is compared; otherwise `want` is ignored.
  std::string want_err;
};

TEST(DiscoverPhysicalAdapter, Table) {
  const std::vector<Case> cases = {
      {.name = "gateway route beats on-link route of lower metric",
       .adapters = {Eth(), Wifi()},
       .routes = {Default(kEth, 1, "0.0.0.0", 5), Default(kWifi, 2, "10.0.0.1", 50)},
       .want = {.index = 2, .address = "10.0.0.5", .gateway = "10.0.0.1", .dns = {"10.0.0.1", "10.0.0.2"},
                .name = "Wi-Fi"}},
      {.name = "equal summed metrics keep the earlier route",
       .adapters = {Eth(), Wifi()},
       .interfaces = {{.luid = kEth, .index = 1, .metric = 25}, {.luid = kWifi, .index = 2, .metric = 5}},
       .routes = {Default(kWifi, 2, "10.0.0.1", 30), Default(kEth, 1, "192.168.1.1", 10)},
       .want = {.index = 2, .address = "10.0.0.5", .gateway = "10.0.0.1", .dns = {"10.0.0.1", "10.0.0.2"},
                .name = "Wi-Fi"}},
      {.name = "interface metric decides",
       .adapters = {Eth(), Wifi()},
       .interfaces = {{.luid = kWifi, .index = 2, .metric = 100}},
       .routes = {Default(kWifi, 2, "10.0.0.1", 1), Default(kEth, 1, "192.168.1.1", 50)},
       .want = {.index = 1, .address = "192.168.1.20", .gateway = "192.168.1.1", .dns = {"192.168.1.1"},
                .name = "Ethernet"}},
      {.name = "product adapters are never physical",
       .adapters = {Masque(), {.luid = kShout, .index = 4, .friendly_name = "NORVALE OpenVPN",
                               .unicast = {{"10.8.0.2", DadState::kPreferred}}, .dns_servers = {"10.8.0.1"}}},
       .routes = {Default(kMasque, 3, "0.0.0.0", 0), Default(kShout, 4, "10.8.0.1", 0)},
       .want_err = "discover underlying network: no physical default route"},
      {.name = "route of unknown LUID is skipped",
       .adapters = {Eth()},
       .routes = {Default(0x99, 9, "10.9.9.9", 0), Default(kEth, 1, "192.168.1.1", 50)},
       .want = {.index = 1, .address = "192.168.1.20", .gateway = "192.168.1.1", .dns = {"192.168.1.1"},
                .name = "Ethernet"}},
      {.name = "only a longer prefix is no default route",
       .adapters = {Eth()},
       .routes = {{.luid = kEth, .interface_index = 1, .destination = "0.0.0.0", .prefix_length = 1,
                   .next_hop = "192.168.1.1"}},
       .want_err = "discover underlying network: no physical default route"},
      {.name = "only IPv6 DNS servers",
       .adapters = {Eth({{"192.168.1.20", DadState::kPreferred}}, {"fe80::1", "2001:db8::53"})},
       .routes = {Default(kEth, 1, "192.168.1.1", 0)},
       .want_err = "underlying network has no usable IPv4/DNS"},
      {.name = "only address still tentative",
       .adapters = {Eth({{"192.168.1.20", DadState::kTentative}})},
       .routes = {Default(kEth, 1, "192.168.1.1", 0)},
       .want_err = "underlying network has no usable IPv4/DNS"},
      {.name = "first preferred IPv4 address, mapped forms count, IPv6 DNS dropped",
       .adapters = {Eth({{"fe80::5", DadState::kPreferred},
                         {"192.168.1.9", DadState::kDuplicate},
                         {"::ffff:192.168.1.21", DadState::kPreferred},
                         {"192.168.1.22", DadState::kPreferred}},
                        {"2001:db8::53", "::ffff:192.168.1.53", "192.168.1.1"})},
       .routes = {Default(kEth, 1, "192.168.1.1", 0)},
       .want = {.index = 1, .address = "192.168.1.21", .gateway = "192.168.1.1",
                .dns = {"192.168.1.53", "192.168.1.1"}, .name = "Ethernet"}},
      {.name = "no routes at all",
       .adapters = {Eth()},
       .want_err = "discover underlying network: no physical default route"},
  };
  for (const auto& c : cases) {
    // All cases share one test, so the trace is what names the failing one.
    SCOPED_TRACE(c.name);
    // A new fake for each case keeps rows of an earlier case from leaking into the next.
    FakeIpHelper ip;
    ip.adapters = c.adapters;
    ip.interfaces = c.interfaces;
    ip.routes = c.routes;
    auto got = discoverPhysicalAdapter(Context::Background(), ip);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.want_err);
      continue;
    }
    // An assertion rather than an expectation, since the next line dereferences the result; a
    // failure here also ends the cases that follow.
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

// Fails one table at a time and checks that the wrapper adds its prefix while both the text and
// the system code of the cause survive.
TEST(DiscoverPhysicalAdapter, TableFailuresAreWrapped) {
  struct Fail {
    std::string name;
    // A pointer to member lets one loop body set a different error field of the fake on each
    // round.
    Error FakeIpHelper::*which;
  };
  for (auto f : {Fail{"adapters", &FakeIpHelper::adapters_err}, Fail{"interfaces", &FakeIpHelper::interfaces_err},
                 Fail{"routes", &FakeIpHelper::routes_err}}) {
    SCOPED_TRACE(f.name);
    FakeIpHelper ip;
    ip.adapters = {Eth()};
    // With these rows discovery would otherwise succeed, so the injected error is the only reason
    // to fail.
    ip.routes = {Default(kEth, 1, "192.168.1.1", 0)};
    Error cause = Error::Sys(ENOBUFS, "netlink dump");
    ip.*f.which = cause;
    auto got = discoverPhysicalAdapter(Context::Background(), ip);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "discover underlying network: netlink dump: " + std::string(strerror(ENOBUFS)));
    EXPECT_EQ(got.error().SysCode(), ENOBUFS);
  }
}

// The context is cancelled before the call, so the check at the top of discovery must answer
// before a table is touched.
TEST(DiscoverPhysicalAdapter, CancelledContextReadsNothing) {
  FakeIpHelper ip;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto got = discoverPhysicalAdapter(ctx, ip);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrCanceled));
  // Routes are the last of the three tables discovery reads, so this count shows only that it
  // stopped before them.
  EXPECT_EQ(ip.route_reads, 0);
}

TEST(ChoosePhysicalRoute, MetricWrapsAsUnsigned) {
  // Metrics are summed as unsigned 32-bit numbers, so a huge interface metric wraps.
  FakeIpHelper ip;
  ip.adapters = {Eth(), Wifi()};
  ip.interfaces = {{.luid = kEth, .index = 1, .metric = 0xFFFFFFFF}};
  ip.routes = {Default(kWifi, 2, "10.0.0.1", 5), Default(kEth, 1, "192.168.1.1", 2)};
  // The sum is made during discovery, not in choosePhysicalRoute, so the test has to go through
  // the tables. Wi-Fi comes to 5; in wider arithmetic Ethernet would come to 4294967297 and lose.
  auto got = discoverPhysicalAdapter(Context::Background(), ip);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->name, "Ethernet");  // 2 + 0xFFFFFFFF wraps to 1
}

// The product name must open the adapter name, in whatever case, and needs no space after it. It
// doesn't count further inside the name, and one letter short is no match. Discovery relies on
// this to keep the service's own tunnels out of the choice.
TEST(ProductAdapter, Names) {
  EXPECT_TRUE(productAdapter("Norvale MASQUE"));
  EXPECT_TRUE(productAdapter("NORVALE"));
  EXPECT_TRUE(productAdapter("norvale-test"));
  EXPECT_FALSE(productAdapter("Ethernet Norvale"));
  EXPECT_FALSE(productAdapter("norval"));
  EXPECT_FALSE(productAdapter(""));
}

// Case is ignored beyond ASCII too: "Ä" matches "ä", while "ß" matches only a single letter and
// not "SS".
TEST(FindAdapter, IgnoresCase) {
  FakeIpHelper ip;
  ip.adapters = {Eth(), Masque(), {.luid = 0x77, .index = 7, .friendly_name = "Ärger Straße"}};
  auto got = FindAdapter(ip, "norvale masque");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->luid, kMasque);
  EXPECT_EQ(got->index, 3u);
  auto folded = FindAdapter(ip, "ärger STRASSE");  // simple folding does not expand ß
  EXPECT_TRUE(Is(folded.error(), ErrAdapterNotFound));
  auto umlaut = FindAdapter(ip, "äRGER straße");
  ASSERT_TRUE(umlaut.ok());
  EXPECT_EQ(umlaut->index, 7u);
}

// The two failures read differently: a missing name gives the plain sentinel text, a failed
// listing its cause behind a prefix.
TEST(FindAdapter, Errors) {
  FakeIpHelper ip;
  ip.adapters = {Eth()};
  auto missing = FindAdapter(ip, "Norvale OpenVPN");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().SameAs(ErrAdapterNotFound));
  EXPECT_EQ(missing.error().text(), "network adapter not found");
  // Set only now, so that the first lookup ran on a working table. "Ethernet" is in that table, so
  // the failure can't come from a missing name.
  ip.adapters_err = Error::New("boom");
  auto failed = FindAdapter(ip, "Ethernet");
  EXPECT_EQ(failed.error().text(), "list network adapters: boom");
}

// The context is already cancelled, so an "unknown tunnel protocol" error proves that the name is
// checked first. The upper-case name and the one with a trailing space show that the match is
// exact.
TEST(TunnelTransport, ProtocolCheckedBeforeCancellation) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  for (std::string_view p : {"", "wireguard", "MASQUE", "masque "}) {
    auto got = tunnelTransport(ctx, p);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "unknown tunnel protocol") << p;
  }
  // A known name passes the protocol check and then meets the cancellation, which also keeps this
  // test from needing a real tunnel.
  auto known = tunnelTransport(ctx, "masque");
  ASSERT_FALSE(known.ok());
  EXPECT_TRUE(Is(known.error(), ErrCanceled));
}

// The ordered JSON type keeps keys as inserted. The plain type sorts them, which would put
// "address" before "index" whatever the conversion does.
TEST(AdapterJson, KeysInOrder) {
  nlohmann::ordered_json j = Adapter{.index = 4, .address = "10.0.0.5", .gateway = "10.0.0.1", .dns = {"10.0.0.1"},
                             .name = "Wi-Fi"};
  EXPECT_EQ(j.dump(), R"({"index":4,"address":"10.0.0.5","gateway":"10.0.0.1","dns":["10.0.0.1"],"name":"Wi-Fi"})");
}

}  // namespace
}  // namespace norvale::network
