/*
 * Runs whole JSON documents through parse_startup_evidence and compares exact failure texts, then
 * looks at what accepted documents leave behind. The table settles only whether a document is
 * accepted and, if not, which text it gets; two further tests read the staged referral texts and
 * the overrides. The last test calls startup_referral_evidence_new directly, because the link and
 * code checks would stop its inputs before they reached the length limits.
 */
#include "mivo/core/runtime/startup_evidence.h"

#include <gtest/gtest.h>

#include <string>

namespace mivo {
namespace {

// Four runs of ten letters plus three digits make 43 characters, the one length the token check
// accepts.
const std::string kToken = "abcdefghijabcdefghijabcdefghijabcdefghij123";

struct EvidenceCase {
  std::string name;
  std::string input;
  std::string_view failure;  // empty: accepted
};

// Some rows pin the order of the checks. The 8,200-letter code also breaks the code rules, yet the
// size limit is reported because decoding comes first. A token without a source fails in decoding,
// while "launch-argument" decodes and is refused only by the word lookup. Null for the whole
// overrides member counts as absent, but an object whose only member is null is refused for naming
// no override.
TEST(ParseStartupEvidence, Table) {
  // The code rows show that eight characters are counted after upper-casing, not in the input.
  // Long s becomes S, so seven letters and it make eight; sharp s becomes SS and the st ligature
  // ST, so six letters and either one also make eight. E acute stays a single character outside
  // the alphabet and is refused, as is a plain I.
  const EvidenceCase cases[] = {
      {.name = "schema only", .input = R"({"schema_version":1})"},
      {.name = "nulls", .input = R"({"schema_version":1,"incoming_link":null,"installer_token":null})"},
      {.name = "no schema", .input = R"({"incoming_link":"https://a.example/r/ABCDEFGH"})", .failure = "JSON does not match its schema"},
      {.name = "schema 2", .input = R"({"schema_version":2})", .failure = "startup evidence schema is unsupported"},
      {.name = "unknown member", .input = R"({"schema_version":1,"x":1})", .failure = "JSON does not match its schema"},
      {.name = "too large", .input = R"({"schema_version":1,"referral_code":")" + std::string(8200, 'A') + "\"}", .failure = "JSON document exceeds its size limit"},
      {.name = "campaign link", .input = R"({"schema_version":1,"incoming_link":"https://a.example/c/cmp_0123456789abcdef0123456789abcdef/r/ABCDEFGH"})"},
      {.name = "link with query", .input = R"({"schema_version":1,"incoming_link":"https://a.example/r/ABCDEFGH?x=1"})", .failure = "link must be an absolute HTTP(S) URL without credentials, query or fragment"},
      {.name = "ftp link", .input = R"({"schema_version":1,"incoming_link":"ftp://a.example/r/ABCDEFGH"})", .failure = "link scheme is invalid"},
      {.name = "link path", .input = R"({"schema_version":1,"incoming_link":"https://a.example/r/ABCDEFGH/"})", .failure = "incoming referral link path is invalid"},
      {.name = "code lower case with blanks", .input = R"({"schema_version":1,"referral_code":" abcdefgh "})"},
      {.name = "code long s", .input = "{\"schema_version\":1,\"referral_code\":\"ABCDEFG\xC5\xBF\"}"},
      {.name = "code sharp s", .input = "{\"schema_version\":1,\"referral_code\":\"abcdef\xC3\x9F\"}"},
      {.name = "code st ligature", .input = "{\"schema_version\":1,\"referral_code\":\"abcdef\xEF\xAC\x86\"}"},
      {.name = "code e acute", .input = "{\"schema_version\":1,\"referral_code\":\"ABCDEFG\xC3\xA9\"}", .failure = "referral code must be eight checksum-alphabet characters"},
      {.name = "code with I", .input = R"({"schema_version":1,"referral_code":"ABCDEFGI"})", .failure = "referral code must be eight checksum-alphabet characters"},
      {.name = "launch_argument", .input = R"({"schema_version":1,"installer_token":{"token":")" + kToken + R"(","source":"launch_argument"}})"},
      {.name = "launch-argument", .input = R"({"schema_version":1,"installer_token":{"token":")" + kToken + R"(","source":"launch-argument"}})", .failure = "installer handoff source is unknown"},
      {.name = "short token", .input = R"({"schema_version":1,"installer_token":{"token":"abc","source":"signature_tag"}})", .failure = "installer token must be 43 base64url characters"},
      {.name = "token without source", .input = R"({"schema_version":1,"installer_token":{"token":")" + kToken + R"("}})", .failure = "JSON does not match its schema"},
      {.name = "overrides number", .input = R"({"schema_version":1,"paid_evidence_overrides":5})", .failure = "paid evidence overrides do not match their schema"},
      {.name = "overrides none named", .input = R"({"schema_version":1,"paid_evidence_overrides":{"route_gate":null}})", .failure = "paid evidence overrides name no override"},
      {.name = "overrides null", .input = R"({"schema_version":1,"paid_evidence_overrides":null})"},
      {.name = "overrides route gate", .input = R"({"schema_version":1,"paid_evidence_overrides":{"route_gate":"direct"}})"},
      {.name = "overrides array form", .input = R"({"schema_version":1,"paid_evidence_overrides":[null,"vpn",null,null]})"},
      {.name = "overrides unknown gate", .input = R"({"schema_version":1,"paid_evidence_overrides":{"route_gate":"VPN"}})", .failure = "paid evidence overrides do not match their schema"},
      {.name = "overrides bad address", .input = R"({"schema_version":1,"paid_evidence_overrides":{"lookup_address":"[::1]"}})", .failure = "overriding lookup address must be an IPv4 or IPv6 literal"},
      {.name = "overrides bad signals", .input = R"({"schema_version":1,"paid_evidence_overrides":{"device_signals":5}})", .failure = "overriding device signals do not match their schema"},
  };
  for (const EvidenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    Checked<StartupEvidence> got = parse_startup_evidence(c.input);
    if (c.failure.empty()) {
      // The streamed text is evaluated only when the expectation fails, so failure() is not called
      // on an accepted result.
      EXPECT_TRUE(got.ok()) << got.failure().text();
    } else {
      // Has to be an ASSERT, since the next line reads failure(). It leaves the whole test, so a
      // wrongly accepted row also hides the rows after it.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.failure().text(), c.failure);
    }
  }
}

TEST(ParseStartupEvidence, StagesTheTextsAsGiven) {
  Checked<StartupEvidence> got = parse_startup_evidence(
      R"({"schema_version":1,"referral_code":" abcdefgh ","incoming_link":"HTTPS://A.example:0443/r/ABCDEFGH","installer_token":{"token":")" +
      kToken + R"(","source":"mark_of_the_web"}})");
  ASSERT_TRUE(got.ok()) << got.failure().text();
  // Comparing an optional with a text is false when the optional is empty, so this checks presence
  // and content at once. The blanks and lower case must survive, although the code check works on
  // a normalised form.
  EXPECT_EQ(got->referral.referral_code, " abcdefgh ");
  EXPECT_EQ(got->referral.incoming_link, "HTTPS://A.example:0443/r/ABCDEFGH");
  // The outer parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(got->referral.installer_handoff, (InstallerHandoff{kToken, HandoffSource::mark_of_the_web}));
  EXPECT_FALSE(got->paid_overrides);
}

TEST(ParseStartupEvidence, KeepsTheCheckedOverrides) {
  Checked<StartupEvidence> got = parse_startup_evidence(
      R"({"schema_version":1,"paid_evidence_overrides":{"lookup_address":"::FFFF:192.0.2.7","tpm_attestation":"local_test_virtual"}})");
  ASSERT_TRUE(got.ok()) << got.failure().text();
  ASSERT_TRUE(got->paid_overrides);
  EXPECT_EQ(got->paid_overrides->lookup_address, "192.0.2.7");
  EXPECT_EQ(got->paid_overrides->tpm_attestation, LocalTestTpm::local_test_virtual);
  EXPECT_FALSE(got->paid_overrides->route_gate);
  EXPECT_FALSE(got->paid_overrides->device_signals);
  // Overrides alone leave all three referral fields empty.
  EXPECT_EQ(got->referral, StartupReferralEvidence{});
}

// Tries the code limit from both sides, 64 bytes accepted and 65 refused, and the link limit at
// 2048. The accepted link is just a run of letters, which shows that URL form is not judged at
// this level; 0x7F is the one control character above the range below 32.
TEST(StartupReferralEvidenceNew, Limits) {
  EXPECT_EQ(failure_text(startup_referral_evidence_new(std::string_view("a\x7f"), std::nullopt, std::nullopt)),
            "incoming link must be 1..2048 UTF-8 bytes without control characters");
  EXPECT_EQ(failure_text(startup_referral_evidence_new(std::nullopt, std::string(65, 'A'), std::nullopt)),
            "referral code UTF-8 length must be 1..64 bytes");
  EXPECT_TRUE(startup_referral_evidence_new(std::string(2048, 'a'), std::string(64, 'A'), std::nullopt).ok());
}

}  // namespace
}  // namespace mivo
