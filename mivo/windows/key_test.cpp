/*
 * Drives WindowsKeyProvider against scripted fakes of key storage and TBS, and checks which
 * provider is used, which keys are accepted and which error comes back. A test sets the fake's
 * script, may plant a key, then calls the provider and looks at the result, the stored keys or the
 * call log. The storage is shared between fixture and provider, so a script changed later also
 * affects providers and keys that are already open. The order of script changes and calls
 * therefore matters.
 */
#include "mivo/windows/key.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "mivo/testing/keys/fake_key_storage.h"
#include "mivo/windows/openssl_crypto.h"

namespace mivo::windows {
namespace {

using testing::FakeKeyStorage;
using testing::FakeTbs;

// Has the real shape of a name: the 18-character prefix and 36 hexadecimal digits.
const std::string kName = "mivo.installation.0123456789abcdef0123456789abcdef0123";

struct Fixture {
  std::shared_ptr<FakeKeyStorage> storage = std::make_shared<FakeKeyStorage>();
  std::shared_ptr<const HostCrypto> crypto = builtin_host_crypto();
  // The provider shares the fixture's storage and crypto, so keys planted or scripts changed after
  // this call still reach it.
  WindowsKeyProvider provider(std::shared_ptr<const TbsPort> tbs, bool machine = false) const {
    return WindowsKeyProvider(kName, machine, storage, std::move(tbs), crypto);
  }
  // The providers whose keys were opened, in order ("tpm", "sw").
  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    for (const std::string& call : storage->calls()) {
      // A log entry starts with the provider's tag, which is what gets collected. The space after
      // the name keeps out the attestation key, whose name begins with the same text.
      if (call.find(" open_key " + kName + " ") != std::string::npos) out.push_back(call.substr(0, call.find(' ')));
    }
    return out;
  }
};

// The TPM test read three ways.
TEST(InstallationKey, TbsReadings) {
  struct Case {
    std::string name;
    std::shared_ptr<FakeTbs> tbs;
    std::vector<std::string> open;
    KeyStorageKind create;
    std::vector<std::string> remove;
  };
  // Open and delete skip the TPM provider only when TBS reports no TPM or an older one; on another
  // TBS failure they still try it, since a key may be there. Create is stricter and wants a
  // confirmed TPM 2.0, so in the last row it goes to software while the other two start with the
  // TPM.
  const Case cases[] = {
      {"no TPM", FakeTbs::failing(kTbsTpmNotFound), {"sw"}, KeyStorageKind::software, {"sw"}},
      {"TPM 1.2", FakeTbs::version(1), {"sw"}, KeyStorageKind::software, {"sw"}},
      {"TPM 2.0", FakeTbs::version(2), {"tpm", "sw"}, KeyStorageKind::tpm, {"tpm", "sw"}},
      {"TBS fails otherwise", FakeTbs::failing(0x80284001), {"tpm", "sw"}, KeyStorageKind::software, {"tpm", "sw"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const WindowsKeyProvider provider = f.provider(c.tbs);
    // No key is planted, so the search runs through every provider it is willing to try and the
    // log shows the full order.
    EXPECT_EQ(provider.open_key().failure(), KeyError::key_not_found);
    EXPECT_EQ(f.opened(), c.open);
    // Without this, the opens made by open_key would be counted among those of delete_key.
    f.storage->clear_calls();
    ASSERT_TRUE(provider.delete_key().ok());
    EXPECT_EQ(f.opened(), c.remove);
    // Create comes last because the log has been compared by then, so its own calls cannot disturb
    // the lists.
    Checked<OpenedInstallationKey, KeyError> created = provider.create_key();
    ASSERT_TRUE(created.ok());
    EXPECT_EQ(created->storage, c.create);
    EXPECT_EQ(created->provider_name,
              c.create == KeyStorageKind::tpm ? kPlatformProviderName : kSoftwareProviderName);
  }
}

TEST(InstallationKey, OpenOrderAcrossProviders) {
  struct Case {
    std::string name;
    std::optional<NcryptStatus> tpm_open;  // failure of opening in the TPM
    bool tpm_key;
    bool sw_key;
    std::optional<KeyStorageKind> want;
    KeyError error = KeyError::key_not_found;
  };
  // A TPM failure does not hide a usable software key. When there is none, the failure is reported
  // instead of key_not_found, so the caller does not take an unreadable TPM key for a missing one
  // and replace it.
  const Case cases[] = {
      {"TPM key", std::nullopt, true, true, KeyStorageKind::tpm},
      {"TPM not found, software key", std::nullopt, false, true, KeyStorageKind::software},
      {"neither", std::nullopt, false, false, std::nullopt, KeyError::key_not_found},
      {"TPM failure, software key", kNteFail, false, true, KeyStorageKind::software},
      {"TPM failure, no software key", kNteFail, false, false, std::nullopt, KeyError::key_failure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Fails opening this one name in the TPM; the TPM provider itself still opens.
    if (c.tpm_open) f.storage->script(true).open_key[kName] = *c.tpm_open;
    if (c.tpm_key) f.storage->plant_key(true, kName, false);
    if (c.sw_key) f.storage->plant_key(false, kName, false);
    Checked<OpenedInstallationKey, KeyError> got = f.provider(FakeTbs::version(2)).open_key();
    if (c.want) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->storage, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.failure(), c.error);
    }
  }
}

TEST(InstallationKey, VerificationOfAnOpenedKey) {
  struct Case {
    std::string name;
    bool tpm;
    bool machine;
    std::function<void(testing::FakeProviderScript&)> script;
    std::optional<KeyError> want;  // none: opens
  };
  // The rows follow one rule: a property that is read and is wrong gives key_not_found, while one
  // that cannot be read gives key_failure. The TPM provider is allowed more than the software one:
  // the algorithm name "ECDSA" and an ignored export policy pass there and are refused in
  // software. A blob must have exactly 72 bytes: 8 of header and 32 each for X and Y, so 71 and
  // 104 are both refused.
  const Case cases[] = {
      {"software key", false, false, [](auto&) {}, std::nullopt},
      {"TPM key saying ECDSA", true, false, [](auto& s) { s.algorithm = "ECDSA"; }, std::nullopt},
      {"software key saying ECDSA", false, false, [](auto& s) { s.algorithm = "ECDSA"; }, KeyError::key_not_found},
      {"RSA", true, false, [](auto& s) { s.algorithm = "RSA"; }, KeyError::key_not_found},
      {"exportable, without signing usage", false, false, [](auto& s) { s.ignore_properties = true; },
       KeyError::key_not_found},
      {"algorithm unreadable", false, false,
       [](auto& s) { s.get_property[std::string(kPropertyAlgorithmName)] = kNteFail; }, KeyError::key_failure},
      {"usage unreadable", false, false,
       [](auto& s) { s.get_property[std::string(kPropertyKeyUsage)] = kNteNotSupported; }, KeyError::key_failure},
      {"TPM ignores export policy", true, false, [](auto& s) { s.ignore_properties = true; }, std::nullopt},
      {"ECDP nistP256", true, false, [](auto& s) { s.generic_blob = true; }, std::nullopt},
      {"ECDP nistP384", true, false,
       [](auto& s) {
         // The generic magic does not fix the curve, so the curve name has to be read as well; the
         // same blob form passes for nistP256 in the row above.
         s.generic_blob = true;
         s.curve = "nistP384";
       },
       KeyError::key_not_found},
      {"ECDP curve unreadable", true, false,
       [](auto& s) {
         s.generic_blob = true;
         s.get_property[std::string(kPropertyCurveName)] = kNteFail;
       },
       KeyError::key_failure},
      {"blob of 71 bytes", false, false, [](auto& s) { s.blob_size = 71; }, KeyError::key_not_found},
      {"blob of 104 bytes", false, false, [](auto& s) { s.blob_size = 104; }, KeyError::key_not_found},
      {"wrong magic", false, false, [](auto& s) { s.blob_magic = 0x32534345; }, KeyError::key_not_found},
      {"export fails", false, false, [](auto& s) { s.export_blob = kNteFail; }, KeyError::key_failure},
      {"machine descriptor", false, true, [](auto&) {}, std::nullopt},
      {"machine descriptor granting Users", false, true, [](auto& s) { s.grant_users = true; },
       KeyError::key_not_found},
      {"machine descriptor unreadable", false, true, [](auto& s) { s.get_property["Security Descr"] = kNteFail; },
       KeyError::key_failure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // A key left by an earlier run or another program, as the script makes it.
    c.script(f.storage->script(c.tpm));
    f.storage->plant_key(c.tpm, kName, c.machine);
    // Version 1 keeps the TPM provider out of the search, so a software case is judged on the
    // software key alone.
    Checked<OpenedInstallationKey, KeyError> got = f.provider(FakeTbs::version(c.tpm ? 2 : 1), c.machine).open_key();
    if (c.want) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.failure(), *c.want);
    } else {
      EXPECT_TRUE(got.ok());
    }
  }
}

TEST(InstallationKey, CreateReplacesFallsBackAndCleansUp) {
  {
    SCOPED_TRACE("an exportable key is replaced");
    Fixture f;
    // Set before planting, so that the planted key is the one lacking its export policy and usage.
    f.storage->script(false).ignore_properties = true;
    f.storage->plant_key(false, kName, false);
    const WindowsKeyProvider provider = f.provider(FakeTbs::version(1));
    // The key exists but fails verification, which looks to the caller like no key at all and
    // leads it to create_key.
    EXPECT_EQ(provider.open_key().failure(), KeyError::key_not_found);
    // Must be switched off before creating, or the new key would ignore its properties too and be
    // refused like the old one.
    f.storage->script(false).ignore_properties = false;
    ASSERT_TRUE(provider.create_key().ok());
    EXPECT_TRUE(provider.open_key().ok());
  }
  {
    SCOPED_TRACE("TPM create fails: software");
    Fixture f;
    // The TPM provider opens and accepts the new key, then fails at the last step; creation moves
    // on to software and nothing is left in the TPM.
    f.storage->script(true).finalize = kNteFail;
    Checked<OpenedInstallationKey, KeyError> got = f.provider(FakeTbs::version(2)).create_key();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->storage, KeyStorageKind::software);
    EXPECT_FALSE(f.storage->has_key(true, kName));
  }
  {
    SCOPED_TRACE("a software key that ignores its properties is deleted again");
    Fixture f;
    f.storage->script(false).ignore_properties = true;
    // The key is finalized, then fails the check and is removed. With no provider left to try the
    // result is key_failure, not key_not_found, which would invite another attempt.
    EXPECT_EQ(f.provider(FakeTbs::version(1)).create_key().failure(), KeyError::key_failure);
    EXPECT_FALSE(f.storage->has_key(false, kName));
  }
  {
    SCOPED_TRACE("a refused property write fails before anything is persisted");
    Fixture f;
    // Properties are written before finalize, and finalize is what persists a key, so there is
    // nothing to clean up here.
    f.storage->script(false).set_property = kNteNotSupported;
    EXPECT_EQ(f.provider(FakeTbs::version(1)).create_key().failure(), KeyError::key_failure);
    EXPECT_FALSE(f.storage->has_key(false, kName));
  }
  {
    SCOPED_TRACE("the old key cannot be deleted");
    Fixture f;
    f.storage->plant_key(false, kName, false);
    // Create first removes what is stored under the name; if that fails it stops with an error.
    f.storage->script(false).delete_key = kNteFail;
    EXPECT_EQ(f.provider(FakeTbs::version(1)).create_key().failure(), KeyError::key_failure);
  }
  {
    SCOPED_TRACE("machine scope sets the descriptor and the machine flag");
    Fixture f;
    ASSERT_TRUE(f.provider(FakeTbs::version(1), true).create_key().ok());
    const std::vector<std::string> calls = f.storage->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "sw set_machine_security"), calls.end());
    // The 32 is kNcryptMachineKeyFlag, 0x20, as the log prints it in decimal.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "sw create ECDSA_P256 " + kName + " flags 32"), calls.end());
  }
}

TEST(InstallationKey, DeleteTakesTheAttestationKeyAlong) {
  const std::string attestation = kName + ".attestation";
  {
    SCOPED_TRACE("only the attestation key exists");
    Fixture f;
    f.storage->plant_key(true, attestation, false);
    // The missing installation key is no error: deletion succeeds and still removes the
    // attestation key.
    ASSERT_TRUE(f.provider(FakeTbs::version(2)).delete_key().ok());
    EXPECT_FALSE(f.storage->has_key(true, attestation));
  }
  {
    SCOPED_TRACE("both exist");
    Fixture f;
    f.storage->plant_key(true, attestation, false);
    f.storage->plant_key(true, kName, false);
    ASSERT_TRUE(f.provider(FakeTbs::version(2)).delete_key().ok());
    EXPECT_FALSE(f.storage->has_key(true, attestation));
    EXPECT_FALSE(f.storage->has_key(true, kName));
  }
  {
    SCOPED_TRACE("the TPM provider does not open: skipped");
    Fixture f;
    // A TPM 2.0 is reported but its provider cannot be opened. Deletion goes on to the software
    // provider and succeeds, whereas the same fault in the software provider, below, is an error.
    f.storage->script(true).open_provider = kNteFail;
    f.storage->plant_key(false, kName, false);
    ASSERT_TRUE(f.provider(FakeTbs::version(2)).delete_key().ok());
    EXPECT_FALSE(f.storage->has_key(false, kName));
  }
  {
    SCOPED_TRACE("the software provider does not open: failure");
    Fixture f;
    f.storage->script(false).open_provider = kNteFail;
    EXPECT_EQ(f.provider(FakeTbs::version(2)).delete_key().failure(), KeyError::key_failure);
  }
  {
    SCOPED_TRACE("opening the key fails otherwise");
    Fixture f;
    // This status does not mean the key is absent, so deletion may not report success: the key
    // could still be there.
    f.storage->script(false).open_key[kName] = kNteFail;
    EXPECT_EQ(f.provider(FakeTbs::version(1)).delete_key().failure(), KeyError::key_failure);
  }
}

TEST(InstallationKey, Signatures) {
  const Bytes message{'h', 'i'};
  Fixture f;
  const WindowsKeyProvider provider = f.provider(FakeTbs::version(1));
  const OpenedInstallationKey key = *provider.create_key();
  const P256Bytes point = *key.key->public_key();
  const P256Bytes signature = *key.key->sign(message);
  // Checks the signature against the exported point, which ties public_key and sign to the same
  // key pair.
  EXPECT_TRUE(f.crypto->es256_verify(point, message, signature));
  // One byte short of the 64 of r||s. The key is already open, and the script still applies to it.
  f.storage->script(false).signature_size = 63;
  EXPECT_EQ(key.key->sign(message).failure(), KeyError::key_failure);
  // Each fault is cleared before the next is set, so the following failure has a single possible
  // cause.
  f.storage->script(false).signature_size.reset();
  // A zero s has the right length but lies outside the valid range, which starts at 1, so a length
  // check alone would let it through.
  f.storage->script(false).zero_s = true;
  EXPECT_EQ(key.key->sign(message).failure(), KeyError::key_failure);
  f.storage->script(false).zero_s = false;
  // A missing key is told apart from other signing failures, so the caller can react by making a
  // new one.
  f.storage->script(false).sign = kNteNoKey;
  EXPECT_EQ(key.key->sign(message).failure(), KeyError::key_not_found);
  f.storage->script(false).sign.reset();
  ASSERT_TRUE(provider.delete_key().ok());
  // The key object outlives the stored key: after deletion it still exists, but signing with it
  // reports key_not_found. The scripted status was cleared above, so this comes from the deletion
  // itself.
  EXPECT_EQ(key.key->sign(message).failure(), KeyError::key_not_found);
}

}  // namespace
}  // namespace mivo::windows
