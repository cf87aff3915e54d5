/*
 * Pins the exact text of the referral request bodies and the order of the redemption checks. A
 * redemption goes through its checker and then its writer, while claim bodies come straight from
 * their writer. Bodies are compared as whole strings, so a change in member order, in number form
 * or in how an absent value is shown fails a test. The last test calls the acquisition and
 * hand-off writers on their own.
 */
#include <gtest/gtest.h>

#include <string>

#include "mivo/core/referral/claim_documents.h"
#include "mivo/core/referral/requests.h"
#include "mivo/testing/crypto/openssl_host_crypto.h"

namespace mivo {
namespace {

const std::string kIns = "ins_0123456789abcdef0123456789abcdef";

UtcInstant instant(std::int64_t s, std::uint32_t ns = 0) { return *UtcInstant::make(s, ns); }

TEST(Requests, RedemptionChecksAndGoldenBody) {
  const testing::OpenSslHostCrypto crypto;
  const std::string made_key = make_redemption_idempotency_key(crypto);
  // The 7 bytes of "redeem-" and the 36 characters of a hyphenated UUID make 43.
  EXPECT_EQ(made_key.size(), 43u);
  EXPECT_TRUE(made_key.starts_with("redeem-"));
  // UUID text is grouped 8-4-4-4-12, so its version digit is at offset 14, index 21 of the whole
  // key.
  EXPECT_EQ(made_key[7 + 14], '4');  // version nibble

  struct Case {
    std::string name;
    std::string code;
    std::string key;
    std::string_view want;
  };
  // An empty `want` means accepted. The row "key first" breaks both the key and the code and
  // expects the key's message, which fixes the order of the two checks.
  const Case cases[] = {
      {.name = "made key", .code = " abcdefgh ", .key = made_key, .want = ""},
      {.name = "key with plus", .code = "ABCDEFGH", .key = "a+b", .want = "redemption idempotency key is invalid"},
      {.name = "key with slash", .code = "ABCDEFGH", .key = "a/b", .want = "redemption idempotency key is invalid"},
      {.name = "empty key", .code = "ABCDEFGH", .key = "", .want = "redemption idempotency key is invalid"},
      {.name = "key 129", .code = "ABCDEFGH", .key = std::string(129, 'k'), .want = "redemption idempotency key is invalid"},
      {.name = "key first", .code = "bad", .key = "a b", .want = "redemption idempotency key is invalid"},
      {.name = "code", .code = "ABCDEFG1", .key = "k~._-", .want = "referral code must be eight checksum-alphabet characters"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_text(check_redemption_request(kIns, c.code, instant(0), c.key)), c.want) << c.name;
  }

  // 1,700,000,000 seconds is 2023-11-14T22:13:20Z and 5,000,000 nanoseconds is 5 ms, hence the
  // ".005" in the body.
  const Checked<RedemptionRequest> r = check_redemption_request(kIns, "abcdefgh", instant(1'700'000'000, 5'000'000), "redeem-1");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(write_redemption_request(*r),
            R"({"installation_id":")" + kIns +
                R"(","code":"ABCDEFGH","occurred_at":"2023-11-14T22:13:20.005Z","idempotency_key":"redeem-1"})");
}

TEST(Requests, ClaimBodies) {
  EXPECT_EQ(write_handoff_claim_request(kIns, "tok", "installer_filename", ClaimResponseSchema::schema_4),
            R"({"installation_id":")" + kIns +
                R"(","token":"tok","response_schema_version":4,"installer_handoff":{"source":"installer_filename"}})");
  EXPECT_EQ(write_handoff_claim_request(kIns, "tok", std::nullopt, ClaimResponseSchema::schema_2),
            R"({"installation_id":")" + kIns + R"(","token":"tok","response_schema_version":2})");
  EXPECT_EQ(write_handoff_claim_request(kIns, "tok", std::nullopt, ClaimResponseSchema::candidate_only),
            R"({"installation_id":")" + kIns + R"(","token":"tok"})");
  // The hand-off does not depend on the schema: it is written even when the version is left out.
  EXPECT_EQ(write_handoff_claim_request(kIns, "tok", "launch_argument", ClaimResponseSchema::candidate_only),
            R"({"installation_id":")" + kIns + R"(","token":"tok","installer_handoff":{"source":"launch_argument"}})");
}

TEST(Requests, AcquisitionAndHandoffWriters) {
  std::string out;
  // Absent campaign members are written as null here, unlike the absent members of a claim body,
  // which are left out.
  acquisition_write_json({.source = "news\"letter", .medium = "email"}, out);
  EXPECT_EQ(out, R"({"source":"news\"letter","medium":"email","campaign":null,"campaign_id":null})");
  out.clear();
  acquisition_write_json({.source = "s", .medium = "m", .campaign = "c", .campaign_id = "cmp_x"}, out);
  EXPECT_EQ(out, R"({"source":"s","medium":"m","campaign":"c","campaign_id":"cmp_x"})");
  out.clear();
  touch_claim_handoff_write_json("installer_filename", out);
  EXPECT_EQ(out, R"({"source":"installer_filename"})");
}

}  // namespace
}  // namespace mivo
