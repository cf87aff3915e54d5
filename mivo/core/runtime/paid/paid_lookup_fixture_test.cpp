// A round whose IP lookup goes over loopback HTTPS to the provider fixture,
// through the library's own libcurl transport with the fixture's test CA, and
// whose evidence the paid back end verifies.
#include <gtest/gtest.h>

#include "mivo/core/runtime/paid/paid_round.h"
#include "mivo/core/runtime/paid/paid_test_bench.h"
#include "mivo/testing/backend/paid_backend.h"
#include "mivo/windows/winhttp_transport.h"
#include "testing/lookup/provider_fixtures.h"

namespace mivo {
namespace {

using norvale::testing::LookupProviderFixture;
using norvale::testing::ScriptedAnswer;

// Runs one round end to end: the look-up goes over a real TLS connection, while the route, device
// facts and attestor come from the scripted platform installed below.
TEST(PaidLookupFixture, RoundLooksUpAtTheProviderAndIsVerified) {
  auto one = LookupProviderFixture::Start(LookupProviderFixture::Kind::one);
  one->Serve("/json/192.0.2.7");
  one->Script({ScriptedAnswer::Ok(
      R"({"status":"success","query":"192.0.2.7","proxy":false,"hosting":false,"countryCode":"NL"})")});

  paid_testing::PaidBench b;
  std::shared_ptr<HttpTransport> lookup = windows::WinHttpTransport::for_test(
      PlainHttpPolicy::any_host, one->ca_pem(), windows::TransportTimeouts{}, windows::literal_addresses_only);
  // The route callback answers plain Ethernet with tunnel type 0 for whatever destination it is
  // given, which leads to the gate "direct" asserted below. A "vpn" gate would make the round skip
  // the look-up, and no request would reach the fixture.
  b.step->parts.platform = std::make_shared<testing::ScriptedPlatform>(
      [](std::string_view, std::uint16_t) {
        return std::optional<RouteInterface>(RouteInterface{.description = "Ethernet", .if_type = 6, .tunnel_type = 0});
      },
      DeviceFacts{}, b.attestor, lookup);
  testing::PaidBackend paid{b.backend};
  paid.set_installation_point(paid_testing::kInstallationId, b.c.installation->public_point);
  // The back end takes its time from the bench's clock. The lambda holds `b` by reference, which
  // is sound because `b` is declared first and so outlives `paid`.
  paid.set_clock([&] { return static_cast<std::int64_t>(b.clock->now().wall_ms); });
  paid.set_providers(nlohmann::json::array(
      {nlohmann::json{{"provider", "ip_api_free_v1"}, {"endpoint", one->HttpsEndpoint()}, {"api_key", nullptr}}}));
  b.touch_paid();
  b.turn_on();
  b.state().fetched_generation = b.state().wanted_generation;
  b.run();

  // Exactly one request: none would mean a skipped look-up, two a repeated one.
  ASSERT_EQ(one->HttpsRequests().size(), 1u);
  EXPECT_TRUE(one->Violations().empty());
  ASSERT_EQ(paid.evidence().size(), 1u);
  EXPECT_EQ(paid.evidence()[0].problem, "");
  EXPECT_EQ(paid.evidence()[0].evidence["route_gate"], "direct");
  EXPECT_EQ(paid.evidence()[0].evidence["ip_lookup"]["status"], "ok");
  EXPECT_EQ(paid.evidence()[0].evidence["ip_lookup"]["country_code"], "NL");
  ASSERT_TRUE(b.status());
  // The round carries this status beside the evidence, through the submission into its outcome, so
  // it is checked separately from the evidence the back end received.
  EXPECT_EQ(b.status()->subjects[0].lookup_status, "ok");
}

}  // namespace
}  // namespace mivo
