// Fetches through the product's tunnel adapter, for real: inside a network
// namespace of its own (the test runs under `unshare -n`) a veth link named
// "Norvale MASQUE" carries the geolocation fixture's address, and the tunnel
// transport finds it by that name and pins its sockets to it.
#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/network/errors.h"
#include "internal/network/http/egress_country.h"
#include "internal/network/http/fetch.h"
#include "platform/dialguard/dial_guard.h"
#include "testing/https/replies.h"
#include "testing/https/test_server.h"

namespace norvale::network {
namespace {

constexpr const char* kAddress = "10.77.0.1";

void Shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

class TunnelAdapterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(platform::InPrivateNetworkNamespace()) << "must run in a network namespace of its own (unshare -n)";
    Shell("ip link set lo up");
    Shell("ip link add nvmasque0 type veth peer name nvmasque0p");
    Shell("ip link set nvmasque0 alias 'Norvale MASQUE'");
    Shell(fmt::format("ip addr add {}/24 dev nvmasque0", kAddress));
    Shell("ip link set nvmasque0p up");
    Shell("ip link set nvmasque0 up");
  }

  void SetUp() override {
    ASSERT_TRUE(platform::InPrivateNetworkNamespace());
    geo->Handle("/json/", testing::Reply(200, R"({"status":"success","countryCode":"SE"})"));
  }

  std::unique_ptr<testing::TestServer> geo = testing::TestServer::Start({.tls = false, .bind_address = kAddress});
  GeoProviderHosts hosts{.ip_api = fmt::format("{}:{}", kAddress, geo->port())};
};

TEST_F(TunnelAdapterTest, FetchesThroughTheNamedAdapter) {
  auto country = EgressCountry(Context::Background(), "masque", DefaultTransports(), hosts);
  ASSERT_TRUE(country.ok()) << country.error().text();
  EXPECT_EQ(*country, "SE");
  ASSERT_EQ(geo->Requests().size(), 1u);

  // With the adapter down, the pinned socket has no way out, although the
  // address is still this machine's own.
  Shell("ip link set nvmasque0 down");
  FetchResult down = FetchTunnel(Context::Background(), geo->URL("/json/"), "masque", 1024);
  Shell("ip link set nvmasque0 up");
  EXPECT_TRUE(down.error);
  EXPECT_EQ(down.status, 0);
  EXPECT_EQ(geo->Requests().size(), 1u);
}

TEST_F(TunnelAdapterTest, AdapterErrorsPassThrough) {
  FetchResult missing = FetchTunnel(Context::Background(), geo->URL("/json/"), "openvpn", 1024);
  EXPECT_TRUE(Is(missing.error, ErrAdapterNotFound));
  EXPECT_EQ(missing.error.text(), "resolve tunnel interface: network adapter not found");

  auto unknown = EgressCountry(Context::Background(), "wireguard", DefaultTransports(), hosts);
  EXPECT_TRUE(Is(unknown.error(), ErrUnknownTunnelProtocol));

  // A Linux link always has an index; the adapter without an IPv4 interface yet
  // comes through the transport seam.
  Transports no_interface = DefaultTransports();
  no_interface.tunnel = [](const Context&, std::string_view) -> Result<Transport> {
    return ErrTunnelInterfaceUnavailable;
  };
  auto unavailable = EgressCountry(Context::Background(), "masque", no_interface, hosts);
  EXPECT_TRUE(unavailable.error().SameAs(ErrTunnelInterfaceUnavailable));
  EXPECT_EQ(unavailable.error().text(), "tunnel interface is unavailable");
  EXPECT_TRUE(geo->Requests().empty());
}

}  // namespace
}  // namespace norvale::network
