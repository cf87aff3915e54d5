// Pinning and watching on a real network, inside this test's own namespace: a
// veth is the physical adapter and a second veth aliased "Norvale MASQUE"
// holds the two half-default routes, as a running tunnel would. Peer
// namespaces behind each veth hold a listener on the same address that records
// who connected, and DNS fixture servers sit behind the physical veth.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>

#include "internal/network/adapter_cache.h"
#include "internal/network/dialer.h"
#include "internal/network/dns/dns_fixture.h"
#include "internal/network/route_generation.h"
#include "internal/network/watchers.h"
#include "platform/iphelper/ip_helper.h"
#include "testing/netns/netns.h"

namespace norvale::network {
namespace {

namespace ns = testing::netns;

constexpr char kTarget[] = "198.51.100.10";

// A TCP listener and a UDP socket on kTarget in a peer namespace that record
// the source address of whoever reaches them.
class Recorder {
 public:
  Error Start(const ns::PeerNamespace& peer) {
    Error err;
    NV_RETURN_IF_ERROR(peer.Run([&] {
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(8080);
      inet_pton(AF_INET, kTarget, &at.sin_addr);
      tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (::bind(tcp_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(tcp_, 4) != 0 ||
          ::bind(udp_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        err = Error::Sys(errno, "recorder bind");
      }
    }));
    return err;
  }
  ~Recorder() {
    ::close(tcp_);
    ::close(udp_);
  }
  std::string AcceptSource() {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    int c = ::accept(tcp_, reinterpret_cast<sockaddr*>(&from), &len);
    if (c < 0) return "accept failed";
    ::close(c);
    return inet_ntoa(from.sin_addr);
  }
  std::string DatagramSource() {
    char buf[16];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    if (::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) return "recv failed";
    return inet_ntoa(from.sin_addr);
  }

 private:
  int tcp_ = -1, udp_ = -1;
};

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(ns::PrepareOwnNamespace()) << "must run in its own network namespace";
    auto phys = ns::PeerNamespace::Create();
    auto tun = ns::PeerNamespace::Create();
    ASSERT_TRUE(phys.ok() && tun.ok());
    phys_peer_ = std::move(*phys);
    tunnel_peer_ = std::move(*tun);
    ASSERT_FALSE(ns::AddVeth("nvphys0", "10.77.0.2/24", *phys_peer_, "nvlan0", "10.77.0.1/24"));
    ASSERT_FALSE(ns::SetAlias("nvphys0", "Ethernet 3"));
    ASSERT_FALSE(ns::AddVeth("nvtun0", "10.88.0.2/24", *tunnel_peer_, "nvexit0", "10.88.0.1/24"));
    ASSERT_FALSE(ns::SetAlias("nvtun0", "Norvale MASQUE"));
    for (auto* peer : {phys_peer_.get(), tunnel_peer_.get()}) {
      ASSERT_FALSE(peer->Ip({"addr", "add", std::string(kTarget) + "/32", "dev", "lo"}));
    }
    ASSERT_FALSE(phys_peer_->Ip({"addr", "add", "10.77.0.3/24", "dev", "nvlan0"}));
  }
  // The veths go here: their ends in a released peer namespace disappear only
  // some time later, and the next test adds the same names.
  void TearDown() override {
    for (const char* link : {"nvphys0", "nvtun0"}) (void)ns::Ip({"link", "del", link});
  }

  std::unique_ptr<ns::PeerNamespace> phys_peer_, tunnel_peer_;
};

TEST_F(NetnsTest, BoundSocketsLeaveThroughThePhysicalAdapter) {
  ASSERT_FALSE(ns::Ip({"route", "add", "default", "via", "10.77.0.1", "dev", "nvphys0", "metric", "100"}));
  ASSERT_FALSE(ns::Ip({"route", "add", "0.0.0.0/1", "dev", "nvtun0"}));
  ASSERT_FALSE(ns::Ip({"route", "add", "128.0.0.0/1", "dev", "nvtun0"}));
  ASSERT_FALSE(ns::Ip({"route", "add", "default", "dev", "nvtun0", "metric", "1"}));

  auto shared_log = std::make_shared<dns::QueryLog>();
  std::vector<std::unique_ptr<dns::DnsFixture>> servers;
  ASSERT_FALSE(phys_peer_->Run([&] {
    for (auto [label, addr] : {std::pair{"A", "10.77.0.1"}, {"B", "10.77.0.3"}}) {
      auto f = dns::DnsFixture::Start({.label = label, .address = addr, .port = 53,
                                       .answers = {{"one.test", {kTarget}}, {"two.test", {kTarget}},
                                                   {"three.test", {kTarget}}},
                                       .log = shared_log});
      ASSERT_TRUE(f.ok()) << f.error().text();
      servers.push_back(std::move(*f));
    }
  }));
  Recorder phys_side, tunnel_side;
  ASSERT_FALSE(phys_side.Start(*phys_peer_));
  ASSERT_FALSE(tunnel_side.Start(*tunnel_peer_));

  auto& ip = iphelper::SystemIpHelper();
  int phys_index = ns::IndexOf("nvphys0");
  auto adapters = ip.Adapters();
  ASSERT_TRUE(adapters.ok());
  for (const auto& a : *adapters) {
    if (a.index == static_cast<std::uint32_t>(phys_index)) {
      ASSERT_FALSE(ip.SetDnsServers(a.luid, {"10.77.0.1", "10.77.0.3", "2001:db8::53"}));
    }
  }

  auto adapter = PhysicalAdapter(Context::Background());
  ASSERT_TRUE(adapter.ok()) << adapter.error().text();
  EXPECT_EQ(*adapter, (Adapter{.index = phys_index, .address = "10.77.0.2", .gateway = "10.77.0.1",
                               .dns = {"10.77.0.1", "10.77.0.3"}, .name = "Ethernet 3"}));

  Dialer bound = BoundDialer(*adapter);
  for (const char* name : {"one.test", "two.test", "three.test"}) {
    auto conn = bound.Dial(Context::Background(), "tcp", std::string(name) + ":8080");
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    EXPECT_EQ(phys_side.AcceptSource(), "10.77.0.2") << name;
  }
  EXPECT_EQ(shared_log->Snapshot(),
            (std::vector<std::string>{"A udp one.test", "B udp two.test", "A udp three.test"}));

  auto udp = ListenUDP(*adapter);
  ASSERT_TRUE(udp.ok()) << udp.error().text();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(8080);
  inet_pton(AF_INET, kTarget, &to.sin_addr);
  ASSERT_EQ(::sendto(udp->get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
  EXPECT_EQ(phys_side.DatagramSource(), "10.77.0.2");

  Dialer plain{.timeout = std::chrono::seconds(5)};
  auto routed = plain.Dial(Context::Background(), "tcp4", std::string(kTarget) + ":8080");
  ASSERT_TRUE(routed.ok()) << routed.error().text();
  EXPECT_EQ(tunnel_side.AcceptSource(), "10.88.0.2");

  // A pin to an interface that does not exist fails the dial with the system's error.
  Dialer broken = BoundDialer(Adapter{.index = 999999, .address = "10.77.0.2", .dns = {"10.77.0.1"}});
  auto refused = broken.Dial(Context::Background(), "tcp", std::string(kTarget) + ":8080");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().SysCode(), ENODEV) << refused.error().text();
}

TEST_F(NetnsTest, DefaultRouteWatcherSeesOnlyNewPhysicalDefaults) {
  ASSERT_FALSE(ns::AddVeth("nvovpn0", "10.8.0.2/24", *tunnel_peer_, "nvovpnp0", ""));
  ASSERT_FALSE(ns::SetAlias("nvovpn0", "Norvale OpenVPN"));

  std::atomic<std::uint64_t> generation{0};
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  std::uint64_t generation_at_call = 0;
  auto stop = WatchDefaultRoutes(
      [&] {
        std::lock_guard lock(mu);
        ++calls;
        generation_at_call = generation.load();
        cv.notify_all();
      },
      iphelper::SystemIpHelper(), generation);
  ASSERT_TRUE(stop.ok()) << stop.error().text();

  // Each of these is ignored; notifications arrive in order, so the callback
  // of the last change proves the earlier ones were seen and dropped.
  ASSERT_FALSE(ns::Ip({"route", "add", "default", "dev", "nvovpn0", "metric", "5"}));
  ASSERT_FALSE(ns::Ip({"-6", "route", "add", "default", "dev", "nvphys0", "metric", "5"}));
  ASSERT_FALSE(ns::Ip({"route", "add", "203.0.113.9/32", "via", "10.77.0.1", "dev", "nvphys0"}));
  ASSERT_FALSE(ns::Ip({"route", "del", "default", "dev", "nvovpn0", "metric", "5"}));
  ASSERT_FALSE(ns::Ip({"route", "add", "default", "via", "10.77.0.1", "dev", "nvphys0"}));

  std::unique_lock lock(mu);
  cv.wait_for(lock, std::chrono::seconds(30), [&] { return calls > 0; });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(generation_at_call, 1u);
  EXPECT_EQ(generation.load(), 1u);
  lock.unlock();
  (*stop)();
}

TEST_F(NetnsTest, ConnectivityFollowsAddressesAndDefaultRoutes) {
  // SetUp gave the veths addresses but no default route: local only.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  auto stop = WatchConnectivity([&](Connectivity c) {
    std::lock_guard lock(mu);
    seen.push_back(c.String());
    cv.notify_all();
  });
  ASSERT_TRUE(stop.ok()) << stop.error().text();
  auto wait_for = [&](std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return seen.size() >= n; });
    return seen;
  };
  EXPECT_EQ(wait_for(1), std::vector<std::string>{"local"});
  ASSERT_FALSE(ns::Ip({"route", "add", "default", "via", "10.77.0.1", "dev", "nvphys0"}));
  EXPECT_EQ(wait_for(2), (std::vector<std::string>{"local", "internet"}));
  ASSERT_FALSE(ns::Ip({"link", "del", "nvphys0"}));  // its default route goes with it
  EXPECT_EQ(wait_for(3), (std::vector<std::string>{"local", "internet", "local"}));
  (*stop)();
}

}  // namespace
}  // namespace norvale::network
