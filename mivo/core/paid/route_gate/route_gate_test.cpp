/*
 * Checks the adapter rules on a table of hand-made adapters, then the order in which the gate of a
 * round is settled. A fake platform returns one fixed adapter and records each route query, so the
 * second test can prove both the answer and whether the platform was asked at all. No real route
 * lookup takes place.
 */
#include "mivo/core/paid/route_gate/route_gate.h"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace mivo {
namespace {

// Answers each route query with the adapter given at construction, whatever the host and port. The
// calls list is mutable because the query method is const, and it is public so that tests can read
// it.
class RecordingPlatform final : public HostPlatform {
 public:
  explicit RecordingPlatform(std::optional<RouteInterface> answer) : answer_(std::move(answer)) {}
  std::optional<RouteInterface> route_interface(std::string_view host, std::uint16_t port) const override {
    calls.emplace_back(std::string(host), port);
    return answer_;
  }
  DeviceFacts device_signals() const override { return {}; }
  // The gate needs neither this nor the lookup transport, so reaching one of them aborts the test
  // run instead of passing unnoticed.
  const TpmAttestor& tpm() const override { std::abort(); }
  HttpTransport& lookup_transport() const override { std::abort(); }
  mutable std::vector<std::pair<std::string, std::uint16_t>> calls;

 private:
  std::optional<RouteInterface> answer_;
};

TEST(RouteGate, AdapterIsVpn) {
  struct Case {
    const char* name;
    std::optional<RouteInterface> adapter;
    RouteGate want;
  };
  // The two numbers are the interface type and the tunnel type. Most rows let one rule decide
  // alone: 71 with tunnel type 14 is vpn only through the tunnel type, while type 6 with "win tun"
  // stays direct because the space breaks the match with "wintun".
  const Case cases[] = {
      {"no adapter", std::nullopt, RouteGate::unavailable},
      {"tunnel type 131, plain card", RouteInterface{"Intel(R) Ethernet I219-V", 131, 0}, RouteGate::vpn},
      {"PPP", RouteInterface{"", 23, 0}, RouteGate::vpn},
      {"proprietary virtual", RouteInterface{"", 53, 0}, RouteGate::vpn},
      {"ethernet TAP-WINDOWS", RouteInterface{"TAP-WINDOWS Adapter V9", 6, 0}, RouteGate::vpn},
      {"ethernet plain card", RouteInterface{"Realtek PCIe GbE", 6, 0}, RouteGate::direct},
      {"wireless", RouteInterface{"Intel Wi-Fi 6 AX201", 71, 0}, RouteGate::direct},
      {"wireless with tunnel type", RouteInterface{"Intel Wi-Fi 6 AX201", 71, 14}, RouteGate::vpn},
      {"WireGuard mixed case", RouteInterface{"My WiReGuArD Tunnel", 6, 0}, RouteGate::vpn},
      {"Wintun", RouteInterface{"WINTUN Userspace", 6, 0}, RouteGate::vpn},
      {"OpenVPN", RouteInterface{"Norvale OpenVPN", 6, 0}, RouteGate::vpn},
      {"win tun apart", RouteInterface{"win tun", 6, 0}, RouteGate::direct},
      {"empty description", RouteInterface{"", 6, 0}, RouteGate::direct},
      {"non-ASCII capital not folded", RouteInterface{"OPENV\xC3\x8FPN", 6, 0}, RouteGate::direct},
  };
  for (const Case& c : cases) EXPECT_EQ(adapter_is_vpn(c.adapter), c.want) << c.name;
  EXPECT_EQ(route_gate_text(RouteGate::direct), "direct");
  EXPECT_EQ(route_gate_text(RouteGate::vpn), "vpn");
  EXPECT_EQ(route_gate_text(RouteGate::unavailable), "unavailable");
}

TEST(RouteGate, Slot) {
  {
    // This adapter would give vpn by type and by description, so a result of direct can only come
    // from the override.
    const RecordingPlatform platform(RouteInterface{"wintun", 131, 0});
    EXPECT_EQ(evidence_route_gate(RouteGate::direct, HostAndPort{"x.test", 443}, platform), RouteGate::direct);
    EXPECT_TRUE(platform.calls.empty());
  }
  {
    // The same vpn adapter shows that a missing target ends the decision before the platform is
    // asked.
    const RecordingPlatform platform(RouteInterface{"wintun", 131, 0});
    EXPECT_EQ(evidence_route_gate(std::nullopt, std::nullopt, platform), RouteGate::unavailable);
    EXPECT_TRUE(platform.calls.empty());
  }
  {
    const RecordingPlatform platform(std::nullopt);
    EXPECT_EQ(evidence_route_gate(std::nullopt, evidence_route_target("https://[2001:db8::1]:8443"), platform),
              RouteGate::unavailable);
    ASSERT_EQ(platform.calls.size(), 1u);
    // The brackets of the IPv6 literal are gone and the explicit port is kept.
    EXPECT_EQ(platform.calls[0], (std::pair<std::string, std::uint16_t>{"2001:db8::1", 8443}));
  }
  {
    const RecordingPlatform platform(RouteInterface{"Realtek", 6, 0});
    EXPECT_EQ(evidence_route_gate(std::nullopt, evidence_route_target("https://x.test"), platform), RouteGate::direct);
    ASSERT_EQ(platform.calls.size(), 1u);
    // The origin names no port, so 443 comes from the https scheme.
    EXPECT_EQ(platform.calls[0], (std::pair<std::string, std::uint16_t>{"x.test", 443}));
  }
  EXPECT_FALSE(evidence_route_target("not a url").has_value());
}

}  // namespace
}  // namespace mivo
