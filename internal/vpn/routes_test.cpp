/*
 * Runs the tunnel operations against in-memory adapter, interface and route rows, a test DNS
 * policy table and a fake clock, and checks effects, call order and error texts. A test arranges
 * rows or faults, calls the operation, then reads the same rows back, since the object under test
 * works on the fixture's own fakes. The set-up sleeps on the fake clock, so tests that may reach
 * its address wait run it on a second thread while the test thread moves time. Clean-up has no
 * wait and is called directly. The last tests need no fixture: they check error classification and
 * the text of connect timings.
 */
#include "internal/vpn/routes.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/network/errors.h"
#include "internal/vpn/connect_timing.h"
#include "internal/vpn/routes_test_env.h"
#include "platform/iphelper/fake_ip_helper.h"

namespace norvale::vpn {
namespace {

using iphelper::DadState;
using iphelper::FakeIpHelper;
using iphelper::RouteRow;
using testing::TestPolicyTable;

constexpr iphelper::Luid kMasque = 0x0001'0000'0a00'0000;
constexpr iphelper::Luid kOpenVpn = 0x0001'0000'1400'0000;
constexpr iphelper::Luid kPhysical = 0x0006'0000'1e00'0000;

// Tests compare whole rows built here, so the index has to be the one that belongs to the LUID: 10
// for MASQUE, 20 for OpenVPN, 30 for the physical adapter.
RouteRow Route(iphelper::Luid luid, std::uint32_t index, std::string dst, std::uint8_t len, std::string hop,
               std::uint32_t metric) {
  return {.luid = luid, .interface_index = index, .destination = std::move(dst), .prefix_length = len,
          .next_hop = std::move(hop), .metric = metric};
}

// A machine with the physical adapter and the MASQUE adapter, and the
// physical adapter's own half-default route, which no clean-up may touch.
class RoutesTest : public ::testing::Test {
 protected:
  // net_ is given references to ip_ and table_, so it has to stay declared after them.
  RoutesTest() : net_(ip_, table_.policy()) {
    ip_.adapters = {
        {.luid = kPhysical, .index = 30, .friendly_name = "eth0", .unicast = {{.address = "192.168.1.20"}}},
        {.luid = kMasque, .index = 10, .friendly_name = "Norvale MASQUE", .unicast = {{.address = "10.9.9.9"}}},
    };
    // Metric 25 and MTU 1500 differ from the 1 and 1200 of the set-up, so a value that was not
    // written shows up.
    ip_.interfaces = {
        {.luid = kPhysical, .index = 30, .metric = 25, .mtu = 1500},
        {.luid = kMasque, .index = 10, .metric = 25, .mtu = 1500},
    };
    // Same prefix as the first tunnel route, so the LUID is what tells them apart.
    ip_.routes = {Route(kPhysical, 30, "0.0.0.0", 1, "192.168.1.1", 5)};
  }

  // Adds an adapter that looks already set up. Its second route has a gateway and metric 3, so a
  // clean-up that matched on-link hops or metric 1 would leave it behind.
  void AddOpenVpnAdapter(const std::string& name = "Norvale OpenVPN") {
    ip_.adapters.push_back({.luid = kOpenVpn, .index = 20, .friendly_name = name, .dns_servers = {"1.1.1.1"}});
    ip_.interfaces.push_back({.luid = kOpenVpn, .index = 20, .mtu = 1500});
    ip_.routes.push_back(Route(kOpenVpn, 20, "0.0.0.0", 1, "0.0.0.0", 1));
    ip_.routes.push_back(Route(kOpenVpn, 20, "128.0.0.0", 1, "10.8.0.1", 3));
  }

  // Runs setupMasqueRoute on a thread while moving the fake clock 20 ms at a
  // time whenever the call waits on it.
  Error SetupOnFakeClock(const std::string& address) {
    std::atomic<bool> done{false};
    Error result;
    std::thread t([&] {
      result = net_.setupMasqueRoute(Context::Background(clock_), kMasque, address);
      done = true;
    });
    // The 5 ms limit is real time: a call that fails before it ever sleeps starts no timer, and
    // the loop must still come round to see done. Each advance equals one poll interval, so one
    // pause in the call is one step of the clock.
    while (!done) {
      if (clock_.WaitForTimers(1, std::chrono::milliseconds(5))) clock_.Advance(20ms);
    }
    // Joined before result is read, so the worker's write to it is complete.
    t.join();
    return result;
  }

  std::vector<RouteRow> RoutesOf(iphelper::Luid luid) {
    std::vector<RouteRow> out;
    for (const auto& r : ip_.routes) {
      if (r.luid == luid) out.push_back(r);
    }
    return out;
  }
  const iphelper::AdapterRow& Adapter(iphelper::Luid luid) {
    for (const auto& a : ip_.adapters) {
      if (a.luid == luid) return a;
    }
    // A reference has no value for "not found"; the exception makes the test fail instead.
    throw std::runtime_error("no adapter");
  }

  FakeClock clock_;
  FakeIpHelper ip_;
  TestPolicyTable table_;
  TunnelNetwork net_;
};

TEST_F(RoutesTest, SetupMasqueRouteConfiguresTheAdapter) {
  ASSERT_FALSE(SetupOnFakeClock("172.16.0.2"));
  const auto& row = ip_.interfaces[1];
  EXPECT_FALSE(row.use_automatic_metric);
  EXPECT_EQ(row.metric, 1u);
  EXPECT_EQ(row.dad_transmits, 0u);
  EXPECT_EQ(row.mtu, 1200u);
  ASSERT_EQ(Adapter(kMasque).unicast.size(), 1u);
  EXPECT_EQ(Adapter(kMasque).unicast[0].address, "172.16.0.2");
  EXPECT_EQ(Adapter(kMasque).dns_servers, (std::vector<std::string>{"1.1.1.1", "1.0.0.1"}));
  // The whole log is compared, so a changed order or an extra logged call fails too. Address reads
  // don't appear in it; the fake counts them in address_reads.
  EXPECT_EQ(ip_.calls, (std::vector<std::string>{"IpInterfaceEntry", "SetIpInterfaceEntry", "SetIPv4Addresses",
                                                 "SetDnsServers", "AddRoute 0.0.0.0/1 via 0.0.0.0 metric 1",
                                                 "AddRoute 128.0.0.0/1 via 0.0.0.0 metric 1"}));
  EXPECT_EQ(RoutesOf(kMasque).size(), 2u);
  EXPECT_TRUE(table_.RulePresent());
  EXPECT_EQ(table_.flushes, 2) << "once for the rule, once at the end";
}

// The metric changes while the MTU stays at the fixture's 1500: 0 means "leave it", not an MTU of
// zero.
TEST_F(RoutesTest, SetOwnedInterfaceWithoutAnMtuKeepsIt) {
  ASSERT_FALSE(net_.setOwnedInterface(kMasque, 0));
  EXPECT_EQ(ip_.interfaces[1].mtu, 1500u);
  EXPECT_EQ(ip_.interfaces[1].metric, 1u);
  EXPECT_FALSE(ip_.interfaces[1].use_automatic_metric);
}

// Each text fails the address check, before the first sleep, so the calls need no second thread.
// The last one fails because an octet ends at 255.
TEST_F(RoutesTest, AddressTextsThatAreNotIPv4LeaveTheInterfaceAlone) {
  for (const char* text : {"2001:db8::2", "::ffff:172.16.0.2", "172.16.0.2/32", "", "masque.example", "172.16.0.256"}) {
    Error err = net_.setupMasqueRoute(Context::Background(clock_), kMasque, text);
    EXPECT_EQ(err.text(), "invalid MASQUE IPv4 address") << text;
  }
  EXPECT_TRUE(ip_.calls.empty());
  // Now the address is valid and the context is already canceled: that too must be noticed before
  // the first adapter call.
  auto [ctx, cancel] = WithCancel(Context::Background(clock_));
  cancel();
  EXPECT_TRUE(Is(net_.setupMasqueRoute(ctx, kMasque, "172.16.0.2"), ErrCanceled));
  EXPECT_TRUE(ip_.calls.empty());
}

TEST_F(RoutesTest, AddressStatesWhileWaiting) {
  struct Case {
    std::string name;
    // Receives the number of the read, counted from 1: with n < 4 the first three reads give one
    // state and the fourth gives the other.
    std::function<DadState(int)> script;
    std::string want;  // empty: success
    int reads;
  };
  // The 752 follows from the strict deadline test. Reads at 0, 20, ... 15000 ms make 751, and the
  // last of them is exactly at the deadline, not past it. The next one, at 15020 ms, ends the
  // wait.
  const std::vector<Case> cases = {
      {.name = "invalid", .script = [](int) { return DadState::kInvalid; }, .want = "MASQUE IPv4 address is 0",
       .reads = 1},
      {.name = "duplicate", .script = [](int) { return DadState::kDuplicate; }, .want = "MASQUE IPv4 address is 2",
       .reads = 1},
      {.name = "tentative for good",
       .script = [](int) { return DadState::kTentative; },
       .want = "MASQUE IPv4 address did not become Preferred within 15 seconds (last state: 1)",
       .reads = 752},
      {.name = "deprecated, then preferred",
       .script = [](int n) { return n < 4 ? DadState::kDeprecated : DadState::kPreferred; },
       .want = "",
       .reads = 4},
      {.name = "tentative, then duplicate",
       .script = [](int n) { return n < 3 ? DadState::kTentative : DadState::kDuplicate; },
       .want = "MASQUE IPv4 address is 2",
       .reads = 3},
  };
  for (const auto& c : cases) {
    // The fake lives through all cases, so its counter starts again for each; the clock runs on,
    // which is why the start time is taken per case.
    ip_.address_reads = 0;
    ip_.dad_script = c.script;
    const SteadyTime start = clock_.Steady();
    Error err = SetupOnFakeClock("172.16.0.2");
    EXPECT_EQ(err.text(), c.want) << c.name;
    EXPECT_EQ(ip_.address_reads, c.reads) << c.name;
    // The last read is followed by no pause: 4 reads take 60 ms and 752 take 15.02 s.
    EXPECT_EQ(clock_.Steady() - start, 20ms * (c.reads - 1)) << c.name << ": one 20 ms pause between reads";
    // A case that succeeded has added both tunnel routes, and adding them again would fail because
    // they exist.
    ip_.routes = {};
  }
}

TEST_F(RoutesTest, EachStepsFailure) {
  const Error boom = Error::New("boom");
  struct Case {
    std::string op;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"IpInterfaceEntry", "read tunnel interface: boom"},
      {"SetIpInterfaceEntry", "configure tunnel interface: boom"},
      {"SetIPv4Addresses", "assign MASQUE IPv4 address: boom"},
      {"UnicastAddressEntry", "read the assigned MASQUE IPv4 address: boom"},
      {"SetDnsServers", "set MASQUE DNS servers: boom"},
      {"AddRoute", "add MASQUE route 0.0.0.0/1: boom"},
  };
  // The cases follow the order of the set-up. Each assignment replaces the earlier fault, so one
  // operation fails at a time, and no case gets as far as adding a route.
  for (const auto& c : cases) {
    ip_.faults = {{c.op, boom}};
    EXPECT_EQ(SetupOnFakeClock("172.16.0.2").text(), c.want) << c.op;
  }
  ip_.faults.clear();
  // With the second half already present, the first is added and the second is refused, which
  // shows that the message names the route that failed.
  ip_.routes = {Route(kMasque, 10, "128.0.0.0", 1, "0.0.0.0", 1)};
  EXPECT_EQ(SetupOnFakeClock("172.16.0.2").text(), "add MASQUE route 128.0.0.0/1: The object already exists.");
  EXPECT_FALSE(table_.RulePresent()) << "the rule comes after the routes";

  ip_.routes.clear();
  table_.FailFlush(boom);
  EXPECT_EQ(SetupOnFakeClock("172.16.0.2").text(), "flush the DNS cache: boom");
}

// Creating the registry key is refused, yet the set-up reports success and both routes are in
// place.
TEST_F(RoutesTest, ARuleThatCannotBeWrittenDoesNotStopTheTunnel) {
  table_.registry().SetFaultForTest([](std::string_view op, std::string_view, std::string_view) {
    return op == "CreateKey" ? Error::New("denied") : Error();
  });
  EXPECT_FALSE(SetupOnFakeClock("172.16.0.2"));
  EXPECT_EQ(RoutesOf(kMasque).size(), 2u);
}

TEST_F(RoutesTest, CleanupRouteUndoesTheSetupOnThisAdapterOnly) {
  ASSERT_FALSE(SetupOnFakeClock("172.16.0.2"));
  // The physical adapter now holds both halves itself, and both must still be there afterwards.
  ip_.routes.push_back(Route(kPhysical, 30, "128.0.0.0", 1, "192.168.1.1", 1));
  // On the tunnel adapter but not one of the two tunnel prefixes, so it must be the one row left.
  ip_.routes.push_back(Route(kMasque, 10, "10.0.0.0", 8, "0.0.0.0", 1));
  ip_.routes.push_back(Route(kMasque, 10, "0.0.0.0", 1, "172.16.0.1", 7));  // any hop, any metric
  ASSERT_FALSE(net_.cleanupRoute(Context::Background(clock_), kMasque));
  EXPECT_EQ(RoutesOf(kMasque), (std::vector<RouteRow>{Route(kMasque, 10, "10.0.0.0", 8, "0.0.0.0", 1)}));
  EXPECT_EQ(RoutesOf(kPhysical).size(), 2u);
  EXPECT_TRUE(Adapter(kMasque).dns_servers.empty());
  EXPECT_FALSE(table_.RulePresent());
}

TEST_F(RoutesTest, CleanupRouteWithWhatIsAlreadyGone) {
  const Error absent = Error::Platform(1168, "Element not found.");
  // A route that went away between the read and the deletion is skipped.
  ip_.routes.push_back(Route(kMasque, 10, "0.0.0.0", 1, "0.0.0.0", 1));
  // One fault carries 1168 and the other 2, so each code is seen to count as already gone at the
  // place where it can occur.
  ip_.faults = {{"DeleteRoute", absent}, {"SetDnsServers", Error::Platform(2, "gone")}};
  EXPECT_FALSE(net_.cleanupRoute(Context::Background(clock_), kMasque));
  // No rule was applied in this test, so the single flush is the one that ends the clean-up.
  EXPECT_EQ(table_.flushes, 1);

  // The adapter itself is gone: the rule goes, nothing else is read.
  ip_.faults.clear();
  // Gives the clean-up a rule to remove, so its absence below shows that the removal comes before
  // the adapter is looked up.
  ASSERT_FALSE(table_.policy().apply(tunnelDNSRule()));
  ip_.adapters.erase(ip_.adapters.begin() + 1);
  ip_.route_reads = 0;
  EXPECT_FALSE(net_.cleanupRoute(Context::Background(clock_), kMasque));
  EXPECT_FALSE(table_.RulePresent());
  EXPECT_EQ(ip_.route_reads, 0);
}

TEST_F(RoutesTest, CleanupRouteFailures) {
  const Error boom = Error::New("boom");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"adapter unreadable", [&] { ip_.faults = {{"InterfaceEntry", boom}}; }, "read tunnel adapter: boom"},
      {"routes unreadable", [&] { ip_.routes_err = boom; }, "read routes: boom"},
      {"route stuck", [&] { ip_.faults = {{"DeleteRoute", boom}}; }, "remove tunnel route 0.0.0.0/1: boom"},
      {"DNS stuck", [&] { ip_.faults = {{"SetDnsServers", boom}}; }, "reset tunnel DNS servers: boom"},
      {"flush", [&] { table_.FailFlush(boom); }, "flush the DNS cache: boom"},
      {"rule stuck",
       [&] {
         table_.registry().SetFaultForTest(
             [](std::string_view op, std::string_view, std::string_view) { return op == "DeleteKey" ? Error::New("denied") : Error(); });
       },
       "remove DNS policy rule: denied"},
  };
  for (const auto& c : cases) {
    // Faults last until they are replaced, so all four kinds are cleared before each case arranges
    // its own. The route is put back because a case that got past the deletion has used it up.
    ip_.faults.clear();
    ip_.routes_err = {};
    table_.FailFlush({});
    table_.registry().SetFaultForTest(nullptr);
    ip_.routes = {Route(kMasque, 10, "0.0.0.0", 1, "0.0.0.0", 1)};
    c.arrange();
    EXPECT_EQ(net_.cleanupRoute(Context::Background(clock_), kMasque).text(), c.want) << c.name;
  }
}

// Neither owned name is found, and both lookups are skipped over rather than reported.
TEST_F(RoutesTest, CleanupOwnedRoutesWithoutOwnedAdaptersOnlyRemovesTheRule) {
  ip_.adapters.erase(ip_.adapters.begin() + 1);
  ASSERT_FALSE(table_.policy().apply(tunnelDNSRule()));
  ASSERT_FALSE(net_.CleanupOwnedRoutes(Context::Background(clock_)));
  EXPECT_FALSE(table_.RulePresent());
  EXPECT_EQ(ip_.route_reads, 0);
  EXPECT_TRUE(ip_.calls.empty());
}

TEST_F(RoutesTest, CleanupOwnedRoutesCleansBothAdapters) {
  ASSERT_FALSE(SetupOnFakeClock("172.16.0.2"));
  AddOpenVpnAdapter("NORVALE OPENVPN");  // found whatever the case of its name
  ASSERT_FALSE(net_.CleanupOwnedRoutes(Context::Background(clock_)));
  EXPECT_TRUE(RoutesOf(kMasque).empty());
  EXPECT_TRUE(RoutesOf(kOpenVpn).empty());
  EXPECT_EQ(RoutesOf(kPhysical).size(), 1u);
  EXPECT_TRUE(Adapter(kMasque).dns_servers.empty());
  EXPECT_TRUE(Adapter(kOpenVpn).dns_servers.empty());
  EXPECT_FALSE(table_.RulePresent());
}

TEST_F(RoutesTest, CleanupOwnedRoutesStopsAtAFailure) {
  AddOpenVpnAdapter();
  // The fault strikes at the MASQUE adapter, the first in the list, so the OpenVPN adapter is
  // never reached and keeps both routes.
  ip_.faults = {{"InterfaceEntry", Error::New("boom")}};
  EXPECT_EQ(net_.CleanupOwnedRoutes(Context::Background(clock_)).text(), "read tunnel adapter: boom");
  EXPECT_EQ(RoutesOf(kOpenVpn).size(), 2u);

  ip_.faults.clear();
  // A list that can't be read is not the same as an adapter that isn't there, so this error is
  // returned and not skipped.
  ip_.adapters_err = Error::New("boom");
  EXPECT_EQ(net_.CleanupOwnedRoutes(Context::Background(clock_)).text(), "list network adapters: boom");

  // The list fault is still set, so getting the cancellation back shows that the context is
  // checked before any lookup.
  auto [ctx, cancel] = WithCancel(Context::Background(clock_));
  cancel();
  EXPECT_TRUE(Is(net_.CleanupOwnedRoutes(ctx), ErrCanceled));
}

TEST_F(RoutesTest, OwnedAdapterNames) {
  AddOpenVpnAdapter("norvale openvpn");
  auto luid = net_.ownedAdapter("Norvale OpenVPN");
  ASSERT_TRUE(luid.ok());
  EXPECT_EQ(*luid, kOpenVpn);
  ip_.adapters.erase(ip_.adapters.begin() + 1);
  EXPECT_TRUE(Is(net_.ownedAdapter("Norvale MASQUE").error(), network::ErrAdapterNotFound));
  ip_.adapters_err = Error::New("boom");  // other names are refused before any lookup
  // The requested name must match to the letter: other case, a shorter name and a trailing space
  // are all refused. Case is ignored only in the adapter's own name, as in the lookup above.
  for (const char* name : {"eth0", "norvale masque", "Norvale", "Norvale MASQUE "}) {
    EXPECT_EQ(net_.ownedAdapter(name).error().text(), "unowned adapter") << name;
  }
}

TEST(AdapterAbsent, WindowsCodesOfWhatIsGone) {
  struct Case {
    Error err;
    bool want;
  };
  // A matching code counts when it is wrapped or joined behind another error. ENOENT is also 2 on
  // Linux, but as a system error it carries no platform code and must not match.
  const std::vector<Case> cases = {
      {Error::Platform(2, "The system cannot find the file specified."), true},
      {Error::Platform(1168, "Element not found."), true},
      {Errorf("delete route: {}", Error::Platform(1168, "Element not found.")), true},
      {Join(Error::New("first"), Error::Platform(2, "gone")), true},
      {Error::Platform(5, "Access is denied."), false},
      {Error::Sys(ENOENT, "open"), false},
      {Error(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(adapterAbsent(c.err), c.want) << c.err.text();
}

TEST(ConnectTiming, LinesOnTheSteadyClock) {
  FakeClock clock;
  ConnectTiming timing("masque", clock);
  clock.Advance(5ms + 900us);  // whole milliseconds, truncated
  timing.mark("credentials");
  clock.SetWall(clock.Now() - std::chrono::hours(1));  // wall time plays no part
  clock.Advance(40ms);
  timing.mark("physical");
  clock.Advance(1ms + 100us);
  // The total comes from the untruncated time: 5.9 + 40 + 1.1 = 47 ms, whereas the truncated parts
  // would add up to 46.
  EXPECT_EQ(timing.line("connected"),
            "connect timing protocol=masque result=connected credentials=5ms physical=40ms total=47ms");
  EXPECT_EQ(timing.line("connected"), timing.line("connected")) << "line leaves the steps alone";
  // Quotes and the line break in the message are escaped, so the result stays on one line with the
  // error as one quoted value.
  EXPECT_EQ(timing.failed(Error::New("peer said \"no\"\nand left")),
            "connect timing protocol=masque result=failed credentials=5ms physical=40ms total=47ms "
            "error=\"peer said \\\"no\\\"\\nand left\"");
  // The time starts when the object is built, not when the clock was, so a fresh one shows 0 ms
  // and no steps.
  EXPECT_EQ(ConnectTiming("openvpn", clock).line("connected"), "connect timing protocol=openvpn result=connected total=0ms");
}

}  // namespace
}  // namespace norvale::vpn
