/*
 * Checks the local test form from both sides: the exact text built for the four named variants,
 * and the limits of the character and length check. The last expectation joins the two, since a
 * variant without a suffix must end in the form failure.
 */
#include "mivo/core/paid/canonical/local_test_tpm.h"

#include <gtest/gtest.h>

namespace mivo {
namespace {

TEST(LocalTestTpm, FormPerVariant) {
  Sha256Digest hash{};
  // Distinct bytes make a reordered or truncated hash show up in the text.
  for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(i);
  // base64url of the bytes 0..31.
  const std::string hash_text = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  struct Case {
    LocalTestTpm variant;
    std::string suffix;
  };
  const Case cases[] = {{LocalTestTpm::local_test_trusted, "trusted"},
                        {LocalTestTpm::local_test_virtual, "virtual"},
                        {LocalTestTpm::local_test_not_resident, "not_resident"},
                        {LocalTestTpm::local_test_ek_missing, "ek_missing"}};
  for (const Case& c : cases) {
    Checked<LocalTestAttestation> a = local_test_attestation(c.variant, hash);
    ASSERT_TRUE(a.ok()) << c.suffix;
    EXPECT_EQ(a->local_test, "local-test-tpm-attestation-v1." + hash_text + "." + c.suffix);
    EXPECT_GE(a->local_test.size(), 81u);
    EXPECT_LE(a->local_test.size(), 86u);
    // The base64url alphabet has no dot, so the last dot marks where the suffix begins.
    EXPECT_EQ(a->local_test.substr(a->local_test.rfind('.') + 1), c.suffix);
    EXPECT_EQ(LocalTestAttestation::status, "local_test");
  }
}

TEST(LocalTestTpm, FormCheck) {
  EXPECT_TRUE(local_test_form_valid("x"));
  // Sits on both upper limits at once: 512 bytes of 0x7E.
  EXPECT_TRUE(local_test_form_valid(std::string(512, '~')));
  EXPECT_FALSE(local_test_form_valid(""));
  EXPECT_FALSE(local_test_form_valid(std::string(513, 'a')));
  EXPECT_FALSE(local_test_form_valid("a\"b"));
  EXPECT_FALSE(local_test_form_valid("a\\b"));
  // 0x7F and 0x1F lie just outside the printable range, one on each side.
  EXPECT_FALSE(local_test_form_valid("a\x7f"));
  EXPECT_FALSE(local_test_form_valid("a\x1f"));
  EXPECT_EQ(local_test_attestation(static_cast<LocalTestTpm>(9), Sha256Digest{}).failure(), kLocalTestFormInvalid);
}

}  // namespace
}  // namespace mivo
