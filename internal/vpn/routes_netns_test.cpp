// The tunnel set-up and its clean-up on real devices, in a network namespace
// this test runs in as a whole process: a TUN aliased "Norvale MASQUE", a veth
// standing for the physical link with a gateway on its far side, and a
// persistent TUN aliased "Norvale OpenVPN" left over as a crash would leave it.
#include <arpa/inet.h>
#include <linux/rtnetlink.h>

#include <filesystem>
#include <span>

#include <gtest/gtest.h>

#include "internal/vpn/route_journal.h"
#include "internal/vpn/routes.h"
#include "internal/vpn/routes_test_env.h"
#include "platform/iphelper/netlink.h"
#include "platform/tun/tun_device.h"
#include "testing/netns/netns.h"

namespace norvale::vpn {
namespace {

namespace netns = norvale::testing::netns;
using iphelper::RouteRow;

// The interface index the kernel picks for traffic to `dst`.
int RouteGetInterface(const std::string& dst) {
  // The request body as netlink expects it: the 12-byte rtmsg, then one attribute of a 4-byte
  // header and a 4-byte address. All members are 4-byte aligned, so the struct has no padding and
  // its 20 bytes can be sent as they are.
  struct {
    rtmsg rtm;
    rtattr rta;
    in_addr addr;
  } req{};
  req.rtm.rtm_family = AF_INET;
  // All 32 bits count: the lookup is for one host, not for a network.
  req.rtm.rtm_dst_len = 32;
  req.rta.rta_type = RTA_DST;
  // The attribute length includes its own header: 4 + 4 = 8.
  req.rta.rta_len = RTA_LENGTH(sizeof(in_addr));
  inet_pton(AF_INET, dst.c_str(), &req.addr);
  // Stays 0 when no reply names an interface. Linux gives no device index 0, so a comparison with
  // a real index then fails.
  int oif = 0;
  Error err = iphelper::NetlinkRequest(
      RTM_GETROUTE, 0, std::span(reinterpret_cast<const std::uint8_t*>(&req), sizeof req), [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWROUTE) return;
        iphelper::ForEachAttr(h, sizeof(rtmsg), [&](const rtattr* a) {
          if (a->rta_type == RTA_OIF) std::memcpy(&oif, RTA_DATA(a), sizeof oif);
        });
      });
  EXPECT_FALSE(err) << err.text();
  return oif;
}

// "address/prefix" of every IPv4 address on interface `index`.
std::vector<std::string> AddressesOf(int index) {
  std::vector<std::string> out;
  ifaddrmsg req{};
  req.ifa_family = AF_INET;
  // The first callback empties the list, so addresses gathered before it runs are not kept beside
  // those that follow. The request names no interface; the second callback picks out the wanted
  // index.
  Error err = iphelper::NetlinkDump(
      RTM_GETADDR, std::span(reinterpret_cast<const std::uint8_t*>(&req), sizeof req), [&] { out.clear(); },
      [&](const nlmsghdr* h) {
        const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
        if (h->nlmsg_type != RTM_NEWADDR || static_cast<int>(ifa->ifa_index) != index) return;
        iphelper::ForEachAttr(h, sizeof(ifaddrmsg), [&](const rtattr* a) {
          // IFA_LOCAL is the interface's own address; on a point-to-point link IFA_ADDRESS would
          // be the peer's.
          if (a->rta_type != IFA_LOCAL) return;
          char buf[INET_ADDRSTRLEN] = {};
          inet_ntop(AF_INET, RTA_DATA(a), buf, sizeof buf);
          out.push_back(std::string(buf) + "/" + std::to_string(ifa->ifa_prefixlen));
        });
      });
  EXPECT_FALSE(err) << err.text();
  return out;
}

// A failed read is recorded as a test failure and gives an empty list, so a caller that expects no
// routes still can't pass because of it.
std::vector<RouteRow> RoutesOn(std::uint32_t index) {
  auto routes = iphelper::SystemIpHelper().Routes();
  EXPECT_TRUE(routes.ok());
  std::vector<RouteRow> out;
  if (!routes.ok()) return out;
  for (const auto& r : *routes) {
    if (r.interface_index == index) out.push_back(r);
  }
  return out;
}

// All four fields must match. False therefore means that this exact route is missing, not that the
// prefix has no route: the same destination with another metric doesn't count.
bool HasRoute(std::uint32_t index, const std::string& dst, int len, const std::string& hop, std::uint32_t metric) {
  for (const auto& r : RoutesOn(index)) {
    if (r.destination == dst && r.prefix_length == len && r.next_hop == hop && r.metric == metric) return true;
  }
  return false;
}

// An unknown adapter and one without DNS servers both give an empty list.
std::vector<std::string> DnsOf(iphelper::Luid luid) {
  auto adapters = iphelper::SystemIpHelper().Adapters();
  EXPECT_TRUE(adapters.ok());
  if (adapters.ok()) {
    for (const auto& a : *adapters) {
      if (a.luid == luid) return a.dns_servers;
    }
  }
  return {};
}

// Gives each test a physical link with a default route and a TUN whose addresses and MTU differ
// from what the set-up writes. Routes, addresses and interface settings are the kernel's own,
// while the DNS policy goes to a test table.
class RoutesNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means success throughout.
    // This step comes first so that the devices and routes below are made in the test's own
    // namespace.
    ASSERT_FALSE(netns::PrepareOwnNamespace());
    auto peer = netns::PeerNamespace::Create();
    ASSERT_TRUE(peer.ok()) << peer.error().text();
    peer_ = std::move(*peer);
    ASSERT_FALSE(netns::AddVeth("nvphys0", "10.77.0.2/24", *peer_, "nvgw0", "10.77.0.1/24"));
    ASSERT_FALSE(netns::Ip({"route", "add", "default", "via", "10.77.0.1", "dev", "nvphys0"}));
    physical_ = netns::IndexOf("nvphys0");
    auto tun = platform::tun::TunDevice::Create(
        {.name = "nvmasq%d", .alias = "Norvale MASQUE", .mtu = 1500, .ipv4_prefix = "10.66.0.5/24"});
    ASSERT_TRUE(tun.ok()) << tun.error().text();
    tun_ = std::move(*tun);
    // A second address in another subnet, so the set-up has to replace more than one.
    ASSERT_FALSE(netns::Ip({"addr", "add", "10.66.1.5/24", "dev", tun_->name()}));
    auto luid = iphelper::SystemIpHelper().LuidFromIndex(static_cast<std::uint32_t>(tun_->index()));
    ASSERT_TRUE(luid.ok());
    luid_ = *luid;
  }
  void TearDown() override {
    // A test may have failed before some of these devices existed, and nvovpn0 is made by one test
    // alone, so the results are ignored. Deleting nvphys0 takes its veth peer with it.
    if (tun_) (void)tun_->Close();
    (void)netns::Ip({"link", "del", "nvovpn0"});
    (void)netns::Ip({"link", "del", "nvphys0"});
  }

  // Declared before net_, which keeps a reference to this table's policy: members are built in
  // declaration order and destroyed in reverse.
  testing::TestPolicyTable table_;
  TunnelNetwork net_{iphelper::SystemIpHelper(), table_.policy()};
  std::unique_ptr<netns::PeerNamespace> peer_;
  std::shared_ptr<platform::tun::TunDevice> tun_;
  iphelper::Luid luid_ = 0;
  int physical_ = 0;
};

// Checks the set-up and its undoing twice over: in the tables read back, and in the interface the
// kernel picks for a destination.
TEST_F(RoutesNetnsTest, MasqueSetupAndCleanup) {
  const auto tun_index = static_cast<std::uint32_t>(tun_->index());
  ASSERT_FALSE(net_.setupMasqueRoute(Context::Background(), luid_, "172.16.0.2"));

  EXPECT_EQ(AddressesOf(tun_->index()), std::vector<std::string>{"172.16.0.2/32"});
  auto row = iphelper::SystemIpHelper().IpInterfaceEntry(luid_);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->mtu, 1200u);
  EXPECT_EQ(row->metric, 1u);
  EXPECT_FALSE(row->use_automatic_metric);
  EXPECT_EQ(row->dad_transmits, 0u);
  EXPECT_TRUE(HasRoute(tun_index, "0.0.0.0", 1, "0.0.0.0", 1));
  EXPECT_TRUE(HasRoute(tun_index, "128.0.0.0", 1, "0.0.0.0", 1));
  EXPECT_EQ(DnsOf(luid_), (std::vector<std::string>{"1.1.1.1", "1.0.0.1"}));
  EXPECT_TRUE(table_.RulePresent());
  EXPECT_EQ(RouteGetInterface("192.0.2.1"), tun_->index());

  ASSERT_FALSE(net_.cleanupRoute(Context::Background(), luid_));
  EXPECT_FALSE(HasRoute(tun_index, "0.0.0.0", 1, "0.0.0.0", 1));
  EXPECT_FALSE(HasRoute(tun_index, "128.0.0.0", 1, "0.0.0.0", 1));
  // Compared with the tunnel's servers rather than with an empty list, so what the adapter reports
  // once they are cleared is left open.
  EXPECT_NE(DnsOf(luid_), (std::vector<std::string>{"1.1.1.1", "1.0.0.1"}));
  EXPECT_FALSE(table_.RulePresent());
  EXPECT_EQ(RouteGetInterface("192.0.2.1"), physical_);
  // Once more, with everything already gone.
  EXPECT_FALSE(net_.cleanupRoute(Context::Background(), luid_));
}

TEST_F(RoutesNetnsTest, AddressStatesLinuxLacksComeThroughTheSeam) {
  // The hook applies to the whole process, so it is taken out right after the call; the reads
  // further down then show the kernel's own address state.
  iphelper::SetDadStateHookForTest([](iphelper::Luid, const std::string&) { return iphelper::DadState::kDuplicate; });
  Error err = net_.setupMasqueRoute(Context::Background(), luid_, "172.16.0.2");
  iphelper::SetDadStateHookForTest(nullptr);
  EXPECT_EQ(err.text(), "MASQUE IPv4 address is 2");
  auto entry = iphelper::SystemIpHelper().UnicastAddressEntry(luid_, "172.16.0.2");
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->dad_state, iphelper::DadState::kPreferred);
  auto gone = iphelper::SystemIpHelper().UnicastAddressEntry(luid_, "10.66.0.5");
  EXPECT_EQ(gone.error().PlatformCode(), iphelper::kErrorNotFound);
  // A preferred lifetime of 0 reads as deprecated.
  ASSERT_FALSE(netns::Ip({"addr", "add", "172.16.9.9/32", "dev", tun_->name(), "preferred_lft", "0"}));
  entry = iphelper::SystemIpHelper().UnicastAddressEntry(luid_, "172.16.9.9");
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->dad_state, iphelper::DadState::kDeprecated);
  // What is not there carries the Windows codes.
  EXPECT_EQ(iphelper::SystemIpHelper().LuidFromIndex(9999).error().PlatformCode(), iphelper::kErrorFileNotFound);
  // The same early stop means the half-default routes were never added, so there is nothing to
  // delete.
  EXPECT_EQ(iphelper::SystemIpHelper().DeleteRoute({.luid = luid_, .destination = "0.0.0.0", .prefix_length = 1,
                                                     .next_hop = "0.0.0.0", .metric = 1})
                .PlatformCode(),
            iphelper::kErrorNotFound);
}

// A /32 for one server must win over the tunnel's /1 routes, so that traffic to this server leaves
// by the physical link while its neighbours go into the tunnel.
TEST_F(RoutesNetnsTest, EndpointRouteThroughTheGatewayBesideTheTunnel) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array, not a
  // pointer to a literal.
  char d[] = "/tmp/vpn-netns-store-XXXXXX";
  ASSERT_NE(::mkdtemp(d), nullptr);
  store::Store store(d);
  store::Persistent state;
  state.boot_id = "boot-counter:3";
  ASSERT_FALSE(store.Save(state));
  ASSERT_FALSE(net_.setupMasqueRoute(Context::Background(), luid_, "172.16.0.2"));

  const network::Adapter physical{.index = physical_, .gateway = "10.77.0.1"};
  ASSERT_FALSE(prepareEndpointRoute(Context::Background(), store, iphelper::SystemIpHelper(), "198.51.100.7", physical));
  EXPECT_TRUE(HasRoute(static_cast<std::uint32_t>(physical_), "198.51.100.7", 32, "10.77.0.1", 1));
  EXPECT_EQ(RouteGetInterface("198.51.100.7"), physical_);
  EXPECT_EQ(RouteGetInterface("198.51.100.8"), tun_->index());
  // Again for the same server: the route is there, nothing more is done.
  ASSERT_FALSE(prepareEndpointRoute(Context::Background(), store, iphelper::SystemIpHelper(), "198.51.100.7", physical));

  ASSERT_FALSE(RecoverEndpointRoute(store, iphelper::SystemIpHelper()));
  EXPECT_FALSE(HasRoute(static_cast<std::uint32_t>(physical_), "198.51.100.7", 32, "10.77.0.1", 1));
  EXPECT_FALSE(std::filesystem::exists(std::string(d) + "/endpoint-route.json"));
  // The tunnel is still up here, so without its /32 the server's address goes into the tunnel as
  // well.
  EXPECT_EQ(RouteGetInterface("198.51.100.7"), tun_->index());
  std::filesystem::remove_all(d);
}

TEST_F(RoutesNetnsTest, CleanupOwnedRoutesCleansBothAdapters) {
  ASSERT_FALSE(net_.setupMasqueRoute(Context::Background(), luid_, "172.16.0.2"));
  // The OpenVPN adapter as a crash leaves it: persistent, with its routes.
  ASSERT_FALSE(netns::Ip({"tuntap", "add", "dev", "nvovpn0", "mode", "tun"}));
  ASSERT_FALSE(netns::SetAlias("nvovpn0", "Norvale OpenVPN"));
  ASSERT_FALSE(netns::Ip({"link", "set", "nvovpn0", "up"}));
  // The TUN already holds both prefixes at metric 1, and Linux refuses to add a second route with
  // the same prefix and metric. Metric 2 avoids that, and shows that the clean-up ignores the
  // metric.
  ASSERT_FALSE(netns::Ip({"route", "add", "0.0.0.0/1", "dev", "nvovpn0", "metric", "2"}));
  ASSERT_FALSE(netns::Ip({"route", "add", "128.0.0.0/1", "dev", "nvovpn0", "metric", "2"}));
  const auto ovpn = static_cast<std::uint32_t>(netns::IndexOf("nvovpn0"));
  // Shows that both leftovers really exist, so the empty list after the clean-up proves their
  // removal.
  ASSERT_EQ(RoutesOn(ovpn).size(), 2u);

  ASSERT_FALSE(net_.CleanupOwnedRoutes(Context::Background()));
  EXPECT_FALSE(HasRoute(static_cast<std::uint32_t>(tun_->index()), "0.0.0.0", 1, "0.0.0.0", 1));
  EXPECT_FALSE(HasRoute(static_cast<std::uint32_t>(tun_->index()), "128.0.0.0", 1, "0.0.0.0", 1));
  EXPECT_TRUE(RoutesOn(ovpn).empty());
  EXPECT_FALSE(table_.RulePresent());
  // The default route has prefix length 0, so it doesn't match a tunnel route and must survive.
  EXPECT_TRUE(HasRoute(static_cast<std::uint32_t>(physical_), "0.0.0.0", 0, "10.77.0.1", 0));
}

}  // namespace
}  // namespace norvale::vpn
