/*
 * Pins the exact text of attempt keys and the field-by-field mapping of a subject to its view. A
 * counter stands in for the random source, which makes the first key predictable and lets later
 * calls be told apart.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "mivo/core/paid/schedule/attempt_key.h"

namespace mivo {
namespace {

// Random bytes from a counter: repeatable, and different on every call.
class CountingCrypto final : public HostCrypto {
 public:
  // Key making uses only the random bytes, so the hash and signature methods return fixed dummies.
  Sha256Digest sha256(ByteView) const override { return {}; }
  bool p256_public_key_is_valid(P256Coordinate, P256Coordinate) const override { return false; }
  bool es256_verify(P256Point, ByteView, Es256Signature) const override { return false; }
  void fill_random(std::span<std::uint8_t> buffer) const override {
    // The cast keeps the low eight bits: the counter values 0, 1 and 2 give 11, 48 and 85, which
    // are 0b, 30 and 55 in hex. The counter runs on between calls, so the second key starts from
    // 16.
    for (std::uint8_t& b : buffer) b = static_cast<std::uint8_t>(next_++ * 37 + 11);
  }

 private:
  mutable unsigned next_ = 0;
};

TEST(AttemptKey, FormAndGolden) {
  CountingCrypto crypto;
  const std::string first = paid_new_attempt_key(crypto, SubjectPurpose::install);
  // Two bytes differ from the raw sequence. Byte 6 is 233 (e9) and becomes 49 to carry version 4;
  // byte 8 is 51 (33) and becomes b3 to carry the variant.
  EXPECT_EQ(first, "paid-install-0b30557a-9fc4-490e-b358-7da2c7ec1136");
  const std::string second = paid_new_attempt_key(crypto, SubjectPurpose::install);
  EXPECT_NE(first, second);
  const std::string conversion = paid_new_attempt_key(crypto, SubjectPurpose::conversion);
  EXPECT_EQ(first.size(), 49u);
  EXPECT_EQ(conversion.size(), 52u);
  const std::regex pattern("paid-(install|conversion)-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const std::string& key : {first, second, conversion}) EXPECT_TRUE(std::regex_match(key, pattern)) << key;
}

TEST(SubjectView, FreshAndFull) {
  const Subject fresh{.purpose = SubjectPurpose::install, .subject_id = "ins_1", .created_at = "t", .attempt_key = "k"};
  const PaidSubjectView v = paid_subject_view(fresh);
  // The whole view is compared, so the fields left out here must be zero or absent.
  EXPECT_EQ(v, (PaidSubjectView{.purpose = "install", .phase = "scheduled"}));

  const Subject full{.purpose = SubjectPurpose::conversion, .subject_id = "c", .event_name = "purchase",
                     .created_at = "t", .attempt_key = "k", .phase = SubjectPhase::failed, .collections = 3,
                     .decision_state = DecisionState::recheck, .route_gate = RouteGate::vpn,
                     .lookup_status = LookupStatus::skipped_route_vpn, .failure_code = "collection_limit",
                     .decision_states = {DecisionState::pending, DecisionState::recheck}};
  EXPECT_EQ(paid_subject_view(full),
            (PaidSubjectView{.purpose = "conversion", .event_name = "purchase", .phase = "failed", .collections = 3,
                             .decision_state = "recheck", .decision_states = {"pending", "recheck"},
                             .route_gate = "vpn", .lookup_status = "skipped_route_vpn",
                             .last_failure_code = "collection_limit"}));
  // Only the phase changes, which covers the last of the three phase texts.
  Subject decided = full;
  decided.phase = SubjectPhase::decided;
  EXPECT_EQ(paid_subject_view(decided).phase, "decided");
}

}  // namespace
}  // namespace mivo
