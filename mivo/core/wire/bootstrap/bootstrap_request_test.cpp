/*
 * Pins the input rules of the bootstrap request and the exact text of its body. Both tests build
 * their records through check_bootstrap_request from one fixed point, so the expected JSON can be
 * written out in full.
 */
#include <gtest/gtest.h>

#include <string>

#include "mivo/core/wire/bootstrap/bootstrap_request.h"

namespace mivo {
namespace {

// Byte i holds the value i, so x is 0..31 and y is 32..63. A swap or shift of the two halves would
// therefore show in the golden JWK text.
P256PublicPoint sample_point() {
  P256PublicPoint p{};
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i);
  return p;
}

TEST(BootstrapRequest, InputChecks) {
  struct Case {
    std::string name;
    std::string app_key;
    std::string idempotency_key;
    std::string_view want;
  };
  // An empty want means success. The lengths 128 and 129 sit on both sides of the limit, and the
  // row with both inputs empty pins that the app key is judged first.
  const Case cases[] = {
      {.name = "valid", .app_key = "app", .idempotency_key = "k", .want = ""},
      {.name = "app key 128", .app_key = std::string(128, 'a'), .idempotency_key = "k", .want = ""},
      {.name = "app key 129", .app_key = std::string(129, 'a'), .idempotency_key = "k",
       .want = "app key must be clean UTF-8 within 1..128 bytes"},
      {.name = "app key leading space", .app_key = " app", .idempotency_key = "k",
       .want = "app key must be clean UTF-8 within 1..128 bytes"},
      {.name = "app key empty", .app_key = "", .idempotency_key = "k",
       .want = "app key must be clean UTF-8 within 1..128 bytes"},
      {.name = "bad app key first", .app_key = "", .idempotency_key = "",
       .want = "app key must be clean UTF-8 within 1..128 bytes"},
      {.name = "key of spaces", .app_key = "app", .idempotency_key = "   ",
       .want = "idempotency key must be 1..128 UTF-8 bytes and not blank"},
      {.name = "key empty", .app_key = "app", .idempotency_key = "",
       .want = "idempotency key must be 1..128 UTF-8 bytes and not blank"},
      {.name = "key 129", .app_key = "app", .idempotency_key = std::string(129, 'k'),
       .want = "idempotency key must be 1..128 UTF-8 bytes and not blank"},
      {.name = "key with inner blanks", .app_key = "app", .idempotency_key = " k ", .want = ""},
  };
  for (const Case& c : cases) {
    const Checked<BootstrapRequest> r =
        check_bootstrap_request(c.app_key, SdkEnvironment::staging, sample_point(), c.idempotency_key);
    EXPECT_EQ(failure_text(r), c.want) << c.name;
    if (r) {
      // The support code is no input of the check, so a fresh record must not have one.
      EXPECT_FALSE(r->privacy_support_code.has_value());
    }
  }
}

TEST(BootstrapRequest, GoldenBodies) {
  Checked<BootstrapRequest> r =
      check_bootstrap_request("app-key", SdkEnvironment::production, sample_point(), "boot-1");
  // ASSERT ends the test here on failure, since the lines below dereference r.
  ASSERT_TRUE(r.ok());
  const std::string jwk =
      R"({"kty":"EC","crv":"P-256","x":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8","y":"ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8"})";
  // The whole string is compared, so a change in member order, spacing or enumeration text fails,
  // and an absent support code must leave no null behind.
  EXPECT_EQ(write_bootstrap_request(*r),
            R"({"app_key":"app-key","environment":"production","platform":"windows","public_key_jwk":)" + jwk +
                R"(,"idempotency_key":"boot-1"})");
  // Set directly on the record; it must then appear as the last member, with the rest of the body
  // unchanged.
  r->privacy_support_code = "PSC-123";
  EXPECT_EQ(write_bootstrap_request(*r),
            R"({"app_key":"app-key","environment":"production","platform":"windows","public_key_jwk":)" + jwk +
                R"(,"idempotency_key":"boot-1","privacy_support_code":"PSC-123"})");
}

}  // namespace
}  // namespace mivo
