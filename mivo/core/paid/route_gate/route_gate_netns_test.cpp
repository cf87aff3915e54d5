// The route gate of a round on this machine's route lookup, inside a network
// namespace of the test's own (ctest starts it under "unshare -n"): the back
// end reached through a TUN, a veth, a TAP, or not at all, and through the
// interface a checked transport recorded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "mivo/core/paid/route_gate/route_gate.h"
#include "mivo/core/platform/host/route_observations.h"
#include "mivo/windows/route_interface.h"
#include "testing/netns/netns.h"

namespace mivo {
namespace {

namespace netns = norvale::testing::netns;

// The platform's route query over this machine's lookup; `observed` stands for
// the host's transport records when given. Resolutions are recorded.
class NamespacePlatform final : public HostPlatform {
 public:
  explicit NamespacePlatform(const RouteObservations* observed = nullptr) : observed_(observed) {}
  std::optional<RouteInterface> route_interface(std::string_view host, std::uint16_t port) const override {
    return windows::host_route_interface(host, port, observed_, [this](std::string_view name) {
      resolved.emplace_back(name);
      return windows::literal_addresses_only(name);
    });
  }
  DeviceFacts device_signals() const override { return {}; }
  const TpmAttestor& tpm() const override { std::abort(); }
  HttpTransport& lookup_transport() const override { std::abort(); }
  mutable std::vector<std::string> resolved;

 private:
  const RouteObservations* observed_;
};

std::string gate_for(const std::string& origin, const HostPlatform& platform) {
  return std::string(route_gate_text(evidence_route_gate(std::nullopt, evidence_route_target(origin), platform)));
}

TEST(RouteGateNetns, TunVethTapAndNoRoute) {
  ASSERT_FALSE(netns::PrepareOwnNamespace()) << "must run in a namespace of its own";
  // A TUN named like the MASQUE tunnel.
  ASSERT_FALSE(netns::Ip({"tuntap", "add", "dev", "gatetun0", "mode", "tun"}));
  ASSERT_FALSE(netns::SetAlias("gatetun0", "Norvale MASQUE"));
  ASSERT_FALSE(netns::Ip({"addr", "add", "10.211.0.2/24", "dev", "gatetun0"}));
  ASSERT_FALSE(netns::Ip({"link", "set", "gatetun0", "up"}));
  // A TAP named like the OpenVPN adapter: Ethernet, told apart by its name.
  ASSERT_FALSE(netns::Ip({"tuntap", "add", "dev", "gatetap0", "mode", "tap"}));
  ASSERT_FALSE(netns::SetAlias("gatetap0", "Norvale OpenVPN"));
  ASSERT_FALSE(netns::Ip({"addr", "add", "10.213.0.2/24", "dev", "gatetap0"}));
  ASSERT_FALSE(netns::Ip({"link", "set", "gatetap0", "up"}));
  // A veth to a peer namespace: the plain path.
  auto peer = netns::PeerNamespace::Create();
  ASSERT_TRUE(peer.ok());
  ASSERT_FALSE(netns::AddVeth("gateveth0", "10.212.0.2/24", **peer, "gateveth1", "10.212.0.1/24"));

  const NamespacePlatform platform;
  struct Case {
    std::string origin;
    std::string want;
  };
  const Case cases[] = {
      {"https://10.211.0.9", "vpn"},
      {"https://10.212.0.1:8443", "direct"},
      {"http://10.213.0.7", "vpn"},
      {"https://192.0.2.1", "unavailable"},
      {"https://backend.test", "unavailable"},  // a name the resolver does not know
  };
  for (const Case& c : cases) EXPECT_EQ(gate_for(c.origin, platform), c.want) << c.origin;
  EXPECT_EQ(platform.resolved,
            (std::vector<std::string>{"10.211.0.9", "10.212.0.1", "10.213.0.7", "192.0.2.1", "backend.test"}));

  // The interface a checked transport recorded for (host, port) decides,
  // with no route lookup: here the TUN, for a back end reached by name.
  RouteObservations observed;
  observed.record("backend.test", 443, static_cast<std::uint32_t>(netns::IndexOf("gatetun0")));
  const NamespacePlatform recorded(&observed);
  EXPECT_EQ(gate_for("https://backend.test", recorded), "vpn");
  EXPECT_EQ(gate_for("https://backend.test:8443", recorded), "unavailable");  // another port: no record
  EXPECT_TRUE(recorded.resolved.empty());
}

}  // namespace
}  // namespace mivo
