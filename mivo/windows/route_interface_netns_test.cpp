// Inside a network namespace of the test's own: a TUN device with a friendly
// name and a veth pair, each carrying a route; the row must describe each.
#include <gtest/gtest.h>

#include "mivo/core/paid/route_gate/route_gate.h"
#include "mivo/windows/route_interface.h"
#include "testing/netns/netns.h"

namespace mivo::windows {
namespace {

namespace netns = norvale::testing::netns;

TEST(RouteInterfaceNetnsTest, TunAndVeth) {
  ASSERT_FALSE(netns::PrepareOwnNamespace()) << "must run in a namespace of its own";
  ASSERT_FALSE(netns::Ip({"tuntap", "add", "dev", "nvtun0", "mode", "tun"}));
  ASSERT_FALSE(netns::SetAlias("nvtun0", "Norvale MASQUE"));
  ASSERT_FALSE(netns::Ip({"addr", "add", "10.201.0.2/24", "dev", "nvtun0"}));
  ASSERT_FALSE(netns::Ip({"link", "set", "nvtun0", "up"}));
  auto peer = netns::PeerNamespace::Create();
  ASSERT_TRUE(peer.ok());
  ASSERT_FALSE(netns::AddVeth("nvveth0", "10.202.0.2/24", **peer, "nvveth1", "10.202.0.1/24"));

  const auto tun = host_route_interface("10.201.0.9", 443, nullptr, literal_addresses_only);
  ASSERT_TRUE(tun.has_value());
  EXPECT_EQ(tun->description, "Norvale MASQUE");
  EXPECT_EQ(tun->if_type, 131U);
  EXPECT_EQ(tun->tunnel_type, 0U);
  EXPECT_EQ(route_gate_text(adapter_is_vpn(tun)), "vpn");

  const auto veth = host_route_interface("10.202.0.1", 443, nullptr, literal_addresses_only);
  ASSERT_TRUE(veth.has_value());
  EXPECT_EQ(veth->description, "nvveth0");
  EXPECT_EQ(veth->if_type, 6U);
  EXPECT_EQ(route_gate_text(adapter_is_vpn(veth)), "direct");

  // No route at all: none.
  EXPECT_EQ(host_route_interface("192.0.2.1", 443, nullptr, literal_addresses_only), std::nullopt);
}

}  // namespace
}  // namespace mivo::windows
