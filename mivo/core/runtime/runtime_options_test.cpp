/*
 * Checks the option rules and the app key fingerprint with the OpenSSL-backed crypto. The table
 * test breaks one valid set of options case by case and compares the whole error; the fingerprint
 * test rebuilds the expected text with a small base64url encoder of its own.
 */
#include "mivo/core/runtime/runtime_options.h"

#include <gtest/gtest.h>

#include "mivo/windows/openssl_crypto.h"

namespace mivo {
namespace {

RuntimeOptions valid() {
  return {.server_origin = "https://api.example.test", .app_key = "pk_test", .app_id = "com.norvale.app",
          .app_version = "1.0.0", .environment = SdkEnvironment::development};
}

struct OptionsCase {
  std::string name;
  RuntimeOptions options;
  // Empty means that the options must be accepted.
  std::string_view failure;
};

TEST(ValidateOptions, FirstFailureInOrder) {
  // Each case changes a fresh copy, so no change reaches another case.
  auto with = [](auto change) {
    RuntimeOptions o = valid();
    change(o);
    return o;
  };
  // Some cases also break a later rule to pin the order: the staging case empties the app key too,
  // yet the loopback text must win.
  const OptionsCase cases[] = {
      {.name = "valid", .options = valid()},
      {.name = "loopback in staging", .options = with([](RuntimeOptions& o) { o.allow_insecure_loopback = true; o.environment = SdkEnvironment::staging; o.app_key = ""; }), .failure = "insecure loopback requires the development environment"},
      {.name = "origin", .options = with([](RuntimeOptions& o) { o.server_origin = "https://a.example/x"; o.app_key = ""; }), .failure = "server origin must be an absolute HTTPS origin"},
      {.name = "app key", .options = with([](RuntimeOptions& o) { o.app_key = " pk"; o.app_id = "x"; }), .failure = "public app key is invalid"},
      {.name = "app ID", .options = with([](RuntimeOptions& o) { o.app_id = "com..app"; }), .failure = "app ID is invalid"},
      {.name = "app ID digit part", .options = with([](RuntimeOptions& o) { o.app_id = "com.1app"; }), .failure = "app ID is invalid"},
      {.name = "app version", .options = with([](RuntimeOptions& o) { o.app_version = std::string(65, '1'); }), .failure = "app version must be clean UTF-8 of 1..64 bytes"},
      {.name = "customer ID empty", .options = with([](RuntimeOptions& o) { o.initial_customer_user_id = ""; }), .failure = "customer user ID must be 1..256 UTF-8 bytes without NUL"},
      {.name = "customer ID 256", .options = with([](RuntimeOptions& o) { o.initial_customer_user_id = std::string(256, 'c'); })},
  };
  windows::OpensslHostCrypto crypto;
  for (const OptionsCase& c : cases) {
    SCOPED_TRACE(c.name);
    Checked<ValidatedOptions, SdkError> got = validate_options(c.options, crypto);
    if (c.failure.empty()) {
      EXPECT_TRUE(got.ok());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.failure(), SdkError::invalid_argument(Failure{c.failure}));
    }
  }
}

TEST(ValidateOptions, AppKeyFingerprint) {
  windows::OpensslHostCrypto crypto;
  // SHA-256 over "MIVO-PUBLIC-APP-KEY-V1", a zero byte and "pk_test", unpadded base64url.
  Checked<std::string> fingerprint = config_app_key_fingerprint(crypto, "pk_test");
  ASSERT_TRUE(fingerprint.ok());
  EXPECT_EQ(fingerprint->size(), 43u);
  Bytes input;
  for (const char c : std::string_view("MIVO-PUBLIC-APP-KEY-V1")) input.push_back(static_cast<std::uint8_t>(c));
  input.push_back(0);
  for (const char c : std::string_view("pk_test")) input.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(*fingerprint, [&] {
    const Sha256Digest d = crypto.sha256(input);
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (const std::uint8_t b : d) {
      // At most 4 bits are left over before 8 more come in, so the live bits fit easily; the mask
      // drops the stale ones above them.
      bits = (bits << 8) | b;
      count += 8;
      while (count >= 6) out += kAlphabet[(bits >> (count -= 6)) & 63];
    }
    // A digest of 32 bytes is 256 bits: 42 characters of 6 bits and 4 bits over. Those 4 are
    // shifted up by 2 to make the 43rd character.
    if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
    return out;
  }());
  EXPECT_TRUE(config_check_app_id("a.b_1.C9"));
  // This ID is 2 + 254 = 256 bytes long and must be refused.
  EXPECT_FALSE(config_check_app_id("a." + std::string(254, 'b')));
  EXPECT_FALSE(config_check_app_id(".a.b"));
}

}  // namespace
}  // namespace mivo
