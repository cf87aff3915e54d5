/*
 * Checks the code format against pinned values and a table of inputs, then the life of a stored
 * code from creation through recovery to registration. Hashing and random bytes come from the real
 * OpenSSL crypto, while the store and the protector are fakes whose `fail_write` and `fail`
 * members force the error paths. Those members stay set, so each test builds its own fakes and
 * sets a failure only after the steps that must succeed.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "mivo/core/identity/privacy_code.h"
#include "mivo/core/identity/test_fakes.h"
#include "mivo/core/text/base64.h"
#include "mivo/windows/openssl_crypto.h"

namespace mivo {
namespace {

using identity_test::MapStore;
using identity_test::PrefixProtector;

const windows::OpensslHostCrypto kPrivacyCrypto;
// Creation writes both fields into the document, so they have to pass its checks; an empty
// generation, for example, is refused.
const IdentityBinding kPrivacyBinding{"0b0e6f2a-3c4d-4e5f-8a9b-0c1d2e3f4a5b", "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN-_0"};

std::string generate(std::array<std::uint8_t, 16> bytes) { return generate_privacy_support_code(bytes, kPrivacyCrypto); }

// Pins the encoding and the check characters together: a change to the alphabet, bit order, label
// or digest would make codes already in use fail, and shows up here first.
TEST(PrivacyCode, GeneratesPinnedCodes) {
  std::array<std::uint8_t, 16> zeros{};
  std::array<std::uint8_t, 16> ones{};
  ones.fill(0xFF);
  std::array<std::uint8_t, 16> counting{};
  for (std::size_t i = 0; i < 16; ++i) counting[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(generate(zeros), std::string(26, 'A') + "XE");
  // The first digit is two zero bits and three ones, 7 or 'H'; the other 25 digits are 31, the
  // last character of the alphabet.
  EXPECT_EQ(generate(ones), "H" + std::string(25, '9') + "ED");
  EXPECT_EQ(generate(counting), "AAAEBAGBAFA2DSSCJLBNGA4DSRY7");
  EXPECT_EQ(kPrivacyCodeProtectionLabel.size(), 39u);
}

TEST(PrivacyCode, ParseTable) {
  const std::string code = "AAAEBAGBAFA2DSSCJLBNGA4DSRY7";
  std::string lower = code;
  // std::tolower is undefined for negative values other than EOF, hence the cast through unsigned
  // char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto grouped = [&](char sep) {
    std::string out;
    for (std::size_t i = 0; i < 28; ++i) {
      // Testing `i` first keeps a separator from being put before the first group.
      if (i && i % 4 == 0) out.push_back(sep);
      out.push_back(code[i]);
    }
    return out;
  };
  constexpr std::string_view kFormat = "privacy support code format is invalid";
  constexpr std::string_view kDomain = "privacy support code payload is outside the 128-bit domain";
  constexpr std::string_view kChecksum = "privacy support code checksum is invalid";
  struct Case {
    std::string name;
    std::string input;
    std::string_view failure;  // empty: parses to `code`
  };
  // 'J' is digit 8, which sets the bit worth 2^128, one past the largest 128-bit number. The check
  // characters are recomputed for this payload, so the domain test is the only one that can refuse
  // it.
  std::string j_code = "J" + code.substr(1, 25);
  const auto j_check = privacy_code_check_chars(j_code, kPrivacyCrypto);
  j_code += std::string{j_check[0], j_check[1]};
  // The group of five, the mixed separators and the doubled hyphen all have the valid length of
  // 34, so they are refused for what stands at a position and not for their size. The bad check
  // ends in '8', which is in the alphabet, so it gets as far as the checksum.
  const std::vector<Case> cases = {
      {"canonical", code, ""},
      {"lower case", lower, ""},
      {"hyphen groups", grouped('-'), ""},
      {"space groups", grouped(' '), ""},
      {"lower hyphen groups", "aaae-bagb-afa2-dssc-jlbn-ga4d-sry7", ""},
      {"group of five", "AAAEB-AGB-AFA2-DSSC-JLBN-GA4D-SRY7", kFormat},
      {"mixed separators", "AAAE-BAGB AFA2-DSSC-JLBN-GA4D-SRY7", kFormat},
      {"leading hyphen", "-" + grouped('-'), kFormat},
      {"trailing space", grouped(' ') + " ", kFormat},
      {"doubled hyphen", "AAAE--BAGB-AFA2-DSSC-JLBN-GA4D-SRY", kFormat},
      {"with I", "I" + code.substr(1), kFormat},
      {"with O", code.substr(0, 27) + "O", kFormat},
      {"with 0", "A0" + code.substr(2), kFormat},
      {"with 1", code.substr(0, 10) + "1" + code.substr(11), kFormat},
      {"27 characters", code.substr(1), kFormat},
      {"empty", "", kFormat},
      {"J first with fitting check", j_code, kDomain},
      {"bad check", code.substr(0, 27) + "8", kChecksum},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_privacy_support_code(c.input, kPrivacyCrypto);
    if (c.failure.empty()) {
      ASSERT_TRUE(parsed.ok()) << c.name;
      EXPECT_EQ(parsed.value(), code) << c.name;
    } else {
      EXPECT_EQ(failure_text(parsed), c.failure) << c.name;
    }
  }
}

// Replaces one payload character at a time and keeps the old check characters, as a typing error
// would. A wrong character goes unnoticed when the new digest happens to start with the same ten
// bits, a chance of 1 in 1024.
TEST(PrivacyCode, CheckMissesAboutOneInThousand) {
  std::array<std::uint8_t, 16> bytes{};
  int changes = 0;
  int missed = 0;
  for (int round = 0; round < 16; ++round) {
    kPrivacyCrypto.fill_random(bytes);
    const std::string code = generate(bytes);
    for (std::size_t i = 1; i < 26; ++i) {  // the first character stays within A..H
      for (const char c : kPrivacyCodeAlphabet) {
        // Skipping the character already there leaves 31 real changes at each position.
        if (c == code[i]) continue;
        std::string changed = code;
        changed[i] = c;
        ++changes;
        if (parse_privacy_support_code(changed, kPrivacyCrypto).ok()) ++missed;
      }
    }
  }
  // 12,400 changes; with a 10-bit check about 12 slip through.
  EXPECT_EQ(changes, 16 * 25 * 31);
  // The codes are random, so the count varies from run to run. Its standard deviation is about
  // 3.5, which puts 40 some eight deviations above the expected 12.
  EXPECT_LT(missed, 40);
}

TEST(PrivacyCode, CreateRecoverAndRegister) {
  MapStore store;
  PrefixProtector protector;
  // The host holds references, so the fakes must outlive it, and a failure set on them later takes
  // effect through it.
  const PrivacyCodeHost host{kPrivacyCrypto, protector, store};
  auto created = privacy_code_create(host, kPrivacyBinding);
  ASSERT_TRUE(created.ok());
  EXPECT_TRUE(parse_privacy_support_code(created->code, kPrivacyCrypto).ok());
  EXPECT_EQ(created->document.protection, "dpapi_user");
  EXPECT_FALSE(created->document.registered);
  // The stored document holds the sealed form only.
  const std::string stored = store.text("privacy_support_code");
  // Searches the whole stored text, so the plain code would be found in any field.
  EXPECT_EQ(stored.find(created->code), std::string::npos);
  const auto read = privacy_code_read(store);
  ASSERT_EQ(read.outcome, DocumentReadOutcome::present);
  EXPECT_EQ(*read.document, created->document);

  auto recovered = privacy_code_recover(host, *read.document);
  ASSERT_TRUE(recovered.ok());
  // Recovery starts from the document read back from the store, so this covers the stored form as
  // well as the sealing.
  EXPECT_EQ(recovered.value(), created->code);

  auto registered = privacy_code_mark_registered(store, created->document);
  ASSERT_TRUE(registered.ok());
  EXPECT_TRUE(registered->registered);
  EXPECT_TRUE(privacy_code_read(store).document->registered);

  // Set only now, because creation and the first registration both need a working store.
  store.fail_write = StoreError{StoreErrorKind::io, 13};
  PrivacyCodeDocument again = created->document;
  auto failed = privacy_code_mark_registered(store, again);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.failure().kind, PrivacyCodeFailureKind::storage);
  // The store's own error code has to survive the conversion to PrivacyCodeFailure.
  EXPECT_EQ(failed.failure().store_error.io_code, 13);
}

TEST(PrivacyCode, RecoverFailures) {
  MapStore store;
  PrefixProtector protector;
  const PrivacyCodeHost host{kPrivacyCrypto, protector, store};
  auto created = privacy_code_create(host, kPrivacyBinding);
  ASSERT_TRUE(created.ok());
  const PrivacyCodeDocument good = created->document;

  PrivacyCodeDocument other_root = good;
  // The thumbprint ends in '0', so this changes one character of the entropy and the sealed code
  // no longer opens.
  other_root.key_thumbprint.back() = 'Z';
  EXPECT_EQ(privacy_code_recover(host, other_root).failure(), PrivacyCodeRecovery::unreadable);

  PrivacyCodeDocument bad_base64 = good;
  // One base64 character carries six bits, too few for a byte, so decoding fails before the
  // protector is asked.
  bad_base64.protected_code = "A";
  EXPECT_EQ(privacy_code_recover(host, bad_base64).failure(), PrivacyCodeRecovery::unreadable);

  // Seals arbitrary text under the right entropy, so that unsealing succeeds and the failure has
  // to come from the UTF-8 check or the parser.
  auto seal = [&](std::string_view plain) {
    PrivacyCodeDocument d = good;
    const auto sealed = protector.protect(as_bytes(plain), privacy_code_protection_entropy(kPrivacyBinding));
    d.protected_code = base64url_encode(sealed.value());
    return d;
  };
  EXPECT_EQ(privacy_code_recover(host, seal("not a code")).failure(), PrivacyCodeRecovery::unreadable);
  EXPECT_EQ(privacy_code_recover(host, seal("\xff\xfe")).failure(), PrivacyCodeRecovery::unreadable);

  // Comes last because it makes both the unprotect and the protect call below fail.
  protector.fail = SecretError::secret_failure;
  EXPECT_EQ(privacy_code_recover(host, good).failure(), PrivacyCodeRecovery::secret_protection);
  auto not_created = privacy_code_create(host, kPrivacyBinding);
  ASSERT_FALSE(not_created.ok());
  EXPECT_EQ(not_created.failure().kind, PrivacyCodeFailureKind::secret_protection);
}

TEST(PrivacyCode, CreateFailsOnStoreWithoutDocument) {
  MapStore store;
  PrefixProtector protector;
  store.fail_write = StoreError{StoreErrorKind::io, 28};
  auto created = privacy_code_create({kPrivacyCrypto, protector, store}, kPrivacyBinding);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.failure().kind, PrivacyCodeFailureKind::storage);
  // A failed creation must not leave a document behind that looks like a usable code.
  EXPECT_TRUE(store.docs.empty());

  // A fresh store is needed, since the first one still fails its writes and would hide the refused
  // binding behind a storage error.
  MapStore ok_store;
  auto bad_binding = privacy_code_create({kPrivacyCrypto, protector, ok_store}, IdentityBinding{"", kPrivacyBinding.key_thumbprint});
  ASSERT_FALSE(bad_binding.ok());
  EXPECT_EQ(bad_binding.failure().kind, PrivacyCodeFailureKind::invalid);
  EXPECT_EQ(bad_binding.failure().message.text(), "bootstrap generation is invalid");
}

TEST(PrivacyCode, RegistrationBody) {
  // Compares the whole text, so key order and the absence of spaces are fixed too.
  EXPECT_EQ(privacy_code_write_json("ins_0123456789abcdef0123456789abcdef", "AAAEBAGBAFA2DSSCJLBNGA4DSRY7"),
            R"({"installation_id":"ins_0123456789abcdef0123456789abcdef","support_code":"AAAEBAGBAFA2DSSCJLBNGA4DSRY7"})");
}

}  // namespace
}  // namespace mivo
