/*
 * Builds one complete payload, turns it into a JSON value and then into canonical text, and checks
 * both stages. Single members are compared first, so a wrong enumeration text is reported by name
 * before the whole text is compared with a reference serialiser.
 */
#include "mivo/core/paid/canonical/evidence_payload.h"

#include <gtest/gtest.h>

#include "mivo/core/paid/canonical/canonical.h"
#include "testing/evidence/canonical_reference.h"

namespace mivo {
namespace {

TEST(EvidencePayload, FullObjectCanonicalText) {
  // Only the status is set, as for a look-up that was never sent; the ip member must then be
  // written as null, not left out.
  const IpLookupResult lookup{.status = LookupStatus::skipped_route_vpn};
  const WindowsDeviceSignals signals{};
  const PaidEvidencePayload payload{.challenge_id = "pch_0123456789abcdef0123456789abcdef",
                                    .installation_id = "ins_0123456789abcdef0123456789abcdef",
                                    .purpose = SubjectPurpose::install,
                                    .subject_id = "ins_0123456789abcdef0123456789abcdef",
                                    .observed_ip = "192.0.2.1",
                                    .route_gate = RouteGate::vpn,
                                    .ip_lookup = lookup,
                                    .device_signals = signals};
  const JsonValue value = evidence_to_json_value(payload);
  EXPECT_EQ(value.at("schema_version"), 1);
  EXPECT_EQ(value.at("platform"), "windows");
  EXPECT_EQ(value.at("purpose"), "install");
  EXPECT_EQ(value.at("route_gate"), "vpn");
  EXPECT_EQ(value.at("ip_lookup").at("status"), "skipped_route_vpn");
  EXPECT_TRUE(value.at("ip_lookup").at("ip").is_null());
  // Catches a member added to or dropped from the object that no check above names.
  EXPECT_EQ(value.size(), 10u);

  Checked<std::string> text = evidence_canonical_text(value);
  ASSERT_TRUE(text.ok()) << text.failure().text();
  EXPECT_EQ(*text, norvale::testing::reference_canonical_text(value).value());
  // Pins the sorted member order: schema_version is put in first, yet challenge_id opens the text.
  EXPECT_TRUE(text->starts_with(R"({"challenge_id":"pch_0123456789abcdef0123456789abcdef","device_signals":{)"))
      << *text;
  EXPECT_NE(text->find(R"("observed_ip":"192.0.2.1","platform":"windows","purpose":"install","route_gate":"vpn",)"
                       R"("schema_version":1,"subject_id":)"),
            std::string::npos)
      << *text;
}

}  // namespace
}  // namespace mivo
