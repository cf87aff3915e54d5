/*
 * Feeds JSON texts to the record readers of the paid exchange and checks which are accepted, then
 * checks enumeration spellings and the text of TPM failures. Most cases run through run_table,
 * which compares acceptance alone; a separate read looks at an actual field value. A small
 * enumeration defined here stands for one whose second spelling is empty.
 */
#include <gtest/gtest.h>

#include <string>

#include "mivo/core/wire/paid/exchange_documents.h"
#include "mivo/testing/wire/read_both.h"

namespace mivo {
namespace {

using testing::read_both;

struct Case {
  std::string name;
  std::string text;
  bool ok;
};

// T cannot be deduced from the cases, so callers must name the record type. A mismatch is reported
// under the case's name and the loop goes on.
template <class T>
void run_table(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(read_both<T>(c.text, c.name).has_value(), c.ok) << c.name;
}

// Stops before the closing brace, so a case must append its remaining members and the brace.
// Adding just "}" gives the challenge without its required replayed member.
const std::string kChallenge =
    R"({"challenge_id":"c","nonce":"n","observed_ip":"192.0.2.1","ip_lookup_providers":[{"provider":"ip_api_free_v1","endpoint":"http://x"}],"expires_at":"t")";

TEST(ExchangeDocuments, Readers) {
  // The second provider's spelling comes from a macro, so the expected result is computed from it:
  // a non-empty spelling must be read, an empty one refused.
  run_table<LookupProvider>({
      {.name = "no key", .text = R"({"provider":"ip_api_free_v1","endpoint":"e"})", .ok = true},
      {.name = "null key", .text = R"({"provider":"ip_api_free_v1","endpoint":"e","api_key":null})", .ok = true},
      {.name = "no endpoint", .text = R"({"provider":"ip_api_free_v1"})", .ok = false},
      {.name = "unknown provider", .text = R"({"provider":"other","endpoint":"e"})", .ok = false},
      {.name = "empty provider", .text = R"({"provider":"","endpoint":"e"})", .ok = false},
      {.name = "second provider", .text = std::string(R"({"provider":")") + MIVO_SECOND_LOOKUP_PROVIDER_ID + R"(","endpoint":"e","api_key":"k"})",
       .ok = std::string_view(MIVO_SECOND_LOOKUP_PROVIDER_ID) != ""},
  });
  run_table<PendingConversionsResponse>({
      {.name = "empty", .text = R"({"conversions":[]})", .ok = true},
      {.name = "missing", .text = "{}", .ok = false},
      {.name = "one", .text = R"({"conversions":[{"subject_id":"s","event_name":"e"}]})", .ok = true},
      {.name = "extra member", .text = R"({"conversions":[{"subject_id":"s","event_name":"e","x":1}]})", .ok = false},
  });
  // An absent or null activation is fine, but one that is present must be an object with exactly
  // its one member.
  run_table<PaidChallenge>({
      {.name = "no activation", .text = kChallenge + R"(,"replayed":false})", .ok = true},
      {.name = "null activation", .text = kChallenge + R"(,"replayed":false,"tpm_activation":null})", .ok = true},
      {.name = "activation", .text = kChallenge + R"(,"replayed":true,"tpm_activation":{"id_activation":"a"}})", .ok = true},
      {.name = "activation text", .text = kChallenge + R"(,"replayed":false,"tpm_activation":"a"})", .ok = false},
      {.name = "activation extra", .text = kChallenge + R"(,"replayed":false,"tpm_activation":{"id_activation":"a","b":1}})", .ok = false},
      {.name = "no replayed", .text = kChallenge + "}", .ok = false},
      {.name = "replayed 0", .text = kChallenge + R"(,"replayed":0})", .ok = false},
  });
  // A missing recollect_after counts as null, as the decided case shows by leaving it out. The
  // array form lists the values in the order of wire_members.
  run_table<PaidEvidenceReceipt>({
      {.name = "null recollect", .text = R"({"evidence_id":"e","decision_state":"pending","recollect_after":null,"replayed":false})", .ok = true},
      {.name = "number recollect", .text = R"({"evidence_id":"e","decision_state":"pending","recollect_after":5,"replayed":false})", .ok = false},
      {.name = "decided object", .text = R"({"evidence_id":"e","decision_state":{"decided":null},"replayed":false})", .ok = true},
      {.name = "array form", .text = R"(["e","recheck",null,true])", .ok = true},
  });
  // The table would still pass if the object form gave the wrong state, so the value itself is
  // checked here.
  const std::optional<PaidEvidenceReceipt> r =
      read_both<PaidEvidenceReceipt>(R"({"evidence_id":"e","decision_state":{"decided":null},"replayed":false})", "r");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->decision_state, DecisionState::decided);
}

// An enumeration whose second spelling the build left unset.
enum class Probe : std::uint8_t { set, unset };

}  // namespace
}  // namespace mivo

// A specialisation cannot stand inside the unnamed namespace, hence the closing and reopening
// around it. It must also come before the tests that use it.
template <>
struct mivo::wire::EnumSpec<mivo::Probe> {
  static constexpr std::string_view name = "Probe";
  // Positions follow the enumerators: "set" belongs to 0 and the empty spelling to 1.
  static constexpr std::array<std::string_view, 2> spellings{"set", ""};
};

namespace mivo {
namespace {

TEST(ExchangeDocuments, UnsetSpellingMatchesNothing) {
  // "set" proves that the enumeration can be read at all. The empty spelling is then tried both as
  // a string and as an object's member name, and neither may give Probe::unset.
  EXPECT_TRUE(wire::read_enumeration<Probe>(std::string_view("\"set\"")).ok());
  EXPECT_FALSE(wire::read_enumeration<Probe>(std::string_view("\"\"")).ok());
  EXPECT_FALSE(wire::read_enumeration<Probe>(*json_parse_value(R"({"":null})")).ok());
}

// Covers the first and last stages, a small code that needs seven leading zeros, and a code with
// all bits set.
TEST(ExchangeDocuments, TpmStageText) {
  EXPECT_EQ(display_tpm_stage({.stage = TpmStage::certify, .code = 1}), "certify:0x00000001");
  EXPECT_EQ(display_tpm_stage({.stage = TpmStage::attestation, .code = 0xFFFFFFFFu}), "attestation:0xffffffff");
  EXPECT_EQ(display_tpm_stage({.stage = TpmStage::presence, .code = 0x80280400u}), "presence:0x80280400");
}

}  // namespace
}  // namespace mivo
