/*
 * Checks PcpAttestor against scripted fakes of the provider, TBS and key storage. A test fills in
 * a Rig, sets the answers it wants through script(), and calls attestor() for the object under
 * test. The attestor shares the fake provider with the Rig, so an answer changed later also
 * reaches a platform key that is already open. Failures are compared by status, which shows
 * whether the provider's code was passed on or a local check gave 0.
 */
#include "mivo/windows/tpm_attestor.h"

#include <gtest/gtest.h>

#include "mivo/testing/keys/fake_key_storage.h"
#include "mivo/testing/keys/fake_pcp.h"
#include "mivo/windows/key.h"
#include "mivo/windows/openssl_crypto.h"

namespace mivo::windows {
namespace {

using testing::FakePcp;
using testing::FakePcpScript;
using testing::FakeTbs;

const std::string kKey = "mivo.installation.0123456789abcdef0123456789abcdef0123";
// Must match the suffix PcpAttestor appends; a key planted under another name would not be found.
const std::string kAk = kKey + ".attestation";

Bytes cert(std::size_t size, std::uint8_t fill) { return Bytes(size, fill); }
// Builds the 8-byte form used for store handles and the TBS context: le64(0x1234) is 34 12
// followed by six zero bytes.
Bytes le64(std::uint64_t v) {
  Bytes out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

// By default there is a TPM 2.0 and a privileged process. `keys` starts null, so a test that calls
// key_in_tpm has to set it first.
struct Rig {
  std::shared_ptr<FakePcp> pcp = std::make_shared<FakePcp>();
  std::shared_ptr<const TbsPort> tbs = FakeTbs::version(2);
  std::shared_ptr<const KeyProvider> keys;
  ProcessPrivilege privilege = process_privilege_of(0);
  bool machine = false;
  // The privilege is copied into the lambda, so a change to rig.privilege shows only in an
  // attestor made afterwards. The fake provider is shared, so changes to its script show at once.
  PcpAttestor attestor() const {
    return PcpAttestor(PcpAttestorOptions{.key_name = kKey,
                                          .machine = machine,
                                          .pcp = pcp,
                                          .tbs = tbs,
                                          .keys = keys,
                                          .privilege = [p = privilege] { return p; }});
  }
};

TEST(PcpAttestor, VersionReadings) {
  struct Case {
    Checked<TpmDeviceInfo, NcryptStatus> tbs;
    Checked<TpmPresence, TpmStatus> want;
  };
  // The first two rows separate the one TBS failure that means no TPM from a failure that is
  // passed on. The last shows that a version other than 1 or 2 reads as none.
  const Case cases[] = {
      {kTbsTpmNotFound, TpmPresence::none},
      {0x80284008u, TpmStatus{0x80284008u}},
      {TpmDeviceInfo{.tpm_version = 1}, TpmPresence::tpm12},
      {TpmDeviceInfo{.tpm_version = 2}, TpmPresence::tpm20},
      {TpmDeviceInfo{.tpm_version = 3}, TpmPresence::none},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.tbs = std::make_shared<FakeTbs>(c.tbs);
    Checked<TpmPresence, TpmStatus> got = rig.attestor().tpm_version();
    // Settles which side may be read below: the value after success, the status after failure.
    ASSERT_EQ(got.ok(), c.want.ok());
    if (got.ok()) EXPECT_EQ(*got, *c.want);
    else EXPECT_EQ(got.failure(), c.want.failure());
  }
}

TEST(PcpAttestor, ManufacturerSizes) {
  struct Case {
    Checked<Bytes, NcryptStatus> answer;
    std::optional<std::uint32_t> want;
  };
  // One to 4 bytes are accepted and read little-endian, so {0x01, 0x02} gives 0x0201. No bytes, 5
  // bytes and a refused read all end as nullopt.
  const Case cases[] = {
      {Bytes{0x49, 0x42, 0x4D, 0x00}, 0x004D4249u},
      {Bytes{0x01, 0x02}, 0x0201u},
      {Bytes{}, std::nullopt},
      {Bytes(5, 1), std::nullopt},
      {kNteFail, std::nullopt},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.pcp->script().provider_properties.insert_or_assign("PCP_TPM_MANUFACTURER_ID", c.answer);
    EXPECT_EQ(rig.attestor().manufacturer_id(), c.want);
  }
  // With no provider to open, both calls give an empty answer, as neither can return a status.
  Rig none;
  none.pcp->script().open_provider = kNteFail;
  EXPECT_EQ(none.attestor().manufacturer_id(), std::nullopt);
  EXPECT_TRUE(none.attestor().ek_certificates().empty());
}

TEST(PcpAttestor, PrivilegeFollowsTheEffectiveUser) {
  EXPECT_EQ(process_privilege_of(0).administrators, Membership::yes);
  EXPECT_TRUE(process_privilege_of(0).local_system);
  EXPECT_EQ(process_privilege_of(1000).administrators, Membership::no);
  EXPECT_FALSE(process_privilege_of(1000).local_system);
  Rig rig;
  EXPECT_TRUE(*rig.attestor().is_privileged());
  rig.privilege = process_privilege_of(1000);
  EXPECT_FALSE(*rig.attestor().is_privileged());
  // A default ProcessPrivilege leaves the membership unknown, which must fail with status 0 rather
  // than read as unprivileged.
  rig.privilege = ProcessPrivilege{};
  ASSERT_FALSE(rig.attestor().is_privileged().ok());
  EXPECT_EQ(rig.attestor().is_privileged().failure(), TpmStatus{0});
}

TEST(PcpAttestor, KeyInTpmUsesTheInstallationKeySearch) {
  for (const bool in_tpm : {true, false}) {
    auto storage = std::make_shared<testing::FakeKeyStorage>();
    storage->script(true).algorithm = "ECDSA";
    storage->script(true).generic_blob = true;
    // in_tpm chooses the storage that holds the key, and the answer has to follow it.
    storage->plant_key(in_tpm, kKey, false);
    Rig rig;
    rig.keys = std::make_shared<WindowsKeyProvider>(kKey, false, storage, FakeTbs::version(2), builtin_host_crypto());
    Checked<bool, TpmStatus> got = rig.attestor().key_in_tpm();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, in_tpm);
  }
  // The storage is empty here, so the search finds no key. That is a failure, not the answer
  // false.
  Rig rig;
  rig.keys = std::make_shared<WindowsKeyProvider>(kKey, false, std::make_shared<testing::FakeKeyStorage>(),
                                                  FakeTbs::version(2), builtin_host_crypto());
  EXPECT_FALSE(rig.attestor().key_in_tpm().ok());
}

TEST(PcpAttestor, EkCertificatesDeduplicatedBoundedAndFromStores) {
  Rig rig;
  FakePcpScript& s = rig.pcp->script();
  const Bytes a = cert(300, 0xA1);
  s.provider_properties.insert_or_assign("PCP_RSA_EKNVCERT", a);
  s.provider_properties.insert_or_assign("PCP_EKNVCERT", cert(8193, 0xB2));  // too large: skipped
  // Read only into a handle slot: a store of nine, one a duplicate of `a`.
  s.provider_properties.insert_or_assign("PCP_EKCERT", Checked<Bytes, NcryptStatus>(0x80090028u));
  // Answers the second read, the one made with a capacity of 8, after the plain read above has
  // failed.
  s.provider_properties.insert_or_assign("PCP_EKCERT#8", le64(0x1234));
  std::vector<Bytes> store = {a};
  // These have sizes 8192 down to 8184, so each passes the size limit. `a` already holds one of
  // the eight places and its copy is dropped, which leaves room for i = 0 to 6.
  for (std::uint8_t i = 0; i < 9; ++i) store.push_back(cert(8192 - i, i));
  s.stores[0x1234] = store;
  // Valid in itself, but the list is full by the time this property is read, so it must not
  // appear.
  s.provider_properties.insert_or_assign("PCP_INTERMEDIATE_CA_EKCERT", cert(10, 0xCC));
  const std::vector<Bytes> got = rig.attestor().ek_certificates();
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[0], a);
  // Result i is the certificate made with i - 1, because `a` comes first.
  for (std::size_t i = 1; i < 8; ++i) EXPECT_EQ(got[i], cert(8192 - (i - 1), static_cast<std::uint8_t>(i - 1)));
}

TEST(PcpAttestor, EkCertificateStoreHandleAsBytesAndNullHandle) {
  Rig rig;
  FakePcpScript& s = rig.pcp->script();
  s.provider_properties.insert_or_assign("PCP_EKCERT", le64(7));  // exactly 8 bytes: a store
  s.stores[7] = {cert(20, 1), cert(20, 1), cert(21, 2)};
  s.provider_properties.insert_or_assign("PCP_EKNVCERT", kNteFail);
  s.provider_properties.insert_or_assign("PCP_EKNVCERT#8", le64(0));  // null handle: skipped
  const std::vector<Bytes> got = rig.attestor().ek_certificates();
  // Of the store's three certificates the repeated one is dropped, and the null handle adds none.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], cert(21, 2));
}

TEST(PcpAttestor, AttestationKeyCreateReplaceOpenDelete) {
  Rig rig;
  rig.pcp->script().key_properties.insert_or_assign("PCP_TPM12_IDBINDING", Bytes{1, 2, 3});
  // One attestor serves for the whole sequence: it holds no handles, so each call sees the keys as
  // the fake has them at that moment.
  PcpAttestor attestor = rig.attestor();
  EXPECT_FALSE(*attestor.open_attestation_key());
  ASSERT_EQ(*attestor.create_attestation_key(), (Bytes{1, 2, 3}));
  ASSERT_TRUE(attestor.create_attestation_key().ok());
  EXPECT_EQ(rig.pcp->generation(kAk), 2);  // replaced
  EXPECT_TRUE(*attestor.open_attestation_key());
  EXPECT_TRUE(attestor.delete_attestation_key().ok());
  EXPECT_FALSE(rig.pcp->has_key(kAk));
  EXPECT_TRUE(attestor.delete_attestation_key().ok());  // absent counts as deleted
}

TEST(PcpAttestor, AttestationKeyFailures) {
  {
    SCOPED_TRACE("failing binding read: the key goes again");
    Rig rig;
    // Finalize has succeeded by the time this read fails, so the key exists and
    // create_attestation_key has to remove it.
    rig.pcp->script().key_properties.insert_or_assign("PCP_TPM12_IDBINDING", kNteFail);
    Checked<Bytes, TpmStatus> got = rig.attestor().create_attestation_key();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.failure(), TpmStatus{kNteFail});
    EXPECT_FALSE(rig.pcp->has_key(kAk));
  }
  for (const char* property : {"Length", "PCP_KEY_USAGE_POLICY"}) {
    SCOPED_TRACE(property);
    Rig rig;
    // The provider's code is not passed on for these two writes; both end as status 0.
    rig.pcp->script().set_property[property] = kNteNotSupported;
    Checked<Bytes, TpmStatus> got = rig.attestor().create_attestation_key();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.failure(), TpmStatus{0});
  }
  {
    Rig rig;
    // Unlike the property writes, a failed finalize keeps its own status.
    rig.pcp->script().finalize = kNteFail;
    EXPECT_EQ(rig.attestor().create_attestation_key().failure(), TpmStatus{kNteFail});
  }
  {
    Rig rig;
    // One scripted failure, two results: opening passes the status on, while deleting turns it
    // into 0.
    rig.pcp->script().open_key[kAk] = kNteFail;
    EXPECT_EQ(rig.attestor().open_attestation_key().failure(), TpmStatus{kNteFail});
    EXPECT_EQ(rig.attestor().delete_attestation_key().failure(), TpmStatus{0});
  }
  // Each status for an absent key makes opening answer false and deleting succeed.
  for (NcryptStatus missing : {kNteNoKey, kNteNotFound, kNteBadKeyset}) {
    Rig rig;
    rig.pcp->script().open_key[kAk] = missing;
    EXPECT_FALSE(*rig.attestor().open_attestation_key());
    EXPECT_TRUE(rig.attestor().delete_attestation_key().ok());
  }
  {
    Rig rig;
    rig.pcp->plant_key(kAk);
    rig.pcp->script().delete_key = kNteFail;
    EXPECT_EQ(rig.attestor().delete_attestation_key().failure(), TpmStatus{0});
  }
}

TEST(PcpAttestor, ActivationSizes) {
  // 256 bytes is the largest secret accepted; 257 is one over and fails with status 0, although
  // the provider's read succeeded.
  for (const std::size_t size : {std::size_t{32}, std::size_t{256}, std::size_t{257}}) {
    SCOPED_TRACE(size);
    Rig rig;
    rig.pcp->plant_key(kAk);
    rig.pcp->script().activation_size = size;
    Checked<Bytes, TpmStatus> got = rig.attestor().activate_credential(Bytes{9, 8, 7});
    if (size <= 256) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->size(), size);
    } else {
      EXPECT_EQ(got.failure(), TpmStatus{0});
    }
  }
  Rig rig;
  rig.pcp->plant_key(kAk);
  // A refused blob keeps the provider's status, unlike the property writes during creation.
  rig.pcp->script().set_property["PCP_TPM12_IDACTIVATION"] = kNteBadData;
  EXPECT_EQ(rig.attestor().activate_credential(Bytes{1}).failure(), TpmStatus{kNteBadData});
}

TEST(PcpAttestor, PlatformKeyHandlesAndSubmit) {
  struct Case {
    const char* what;
    Checked<Bytes, NcryptStatus> context;
    Checked<Bytes, NcryptStatus> key_handle;
    std::optional<TpmStatus> failure;
  };
  // Local checks give status 0 and refused reads keep their code. The scripted handle answers for
  // both keys, so in the good case the two references are equal.
  const Case cases[] = {
      {"good", le64(0x55), Bytes{0x01, 0x00, 0x00, 0x81}, std::nullopt},
      {"null context", le64(0), Bytes{1, 0, 0, 0x81}, TpmStatus{0}},
      {"empty context", Bytes{}, Bytes{1, 0, 0, 0x81}, TpmStatus{0}},
      {"context refused", kNteFail, Bytes{1, 0, 0, 0x81}, TpmStatus{kNteFail}},
      {"key handle of 0 bytes", le64(0x55), Bytes{}, TpmStatus{0}},
      {"key handle of 5 bytes", le64(0x55), Bytes(5, 1), TpmStatus{0}},
      {"key handle refused", le64(0x55), kNteBadData, TpmStatus{kNteBadData}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.pcp->plant_key(kKey);
    rig.pcp->plant_key(kAk);
    rig.pcp->script().provider_properties.insert_or_assign("PCP_PLATFORMHANDLE", c.context);
    rig.pcp->script().key_properties.insert_or_assign("PCP_PLATFORMHANDLE", c.key_handle);
    Checked<std::unique_ptr<TpmPlatformKey>, TpmStatus> key = rig.attestor().open_platform_key();
    if (c.failure) {
      ASSERT_FALSE(key.ok());
      EXPECT_EQ(key.failure(), *c.failure);
      continue;
    }
    ASSERT_TRUE(key.ok());
    // The bytes 01 00 00 81 read little-endian give 0x81000001.
    EXPECT_EQ((*key)->handle_object(), (TpmKeyReference{{}, 0x81000001}));
    EXPECT_EQ((*key)->key_handle(), (TpmKeyReference{{}, 0x81000001}));
    // With nothing scripted for submit, the fake returns the command itself, which shows that the
    // bytes arrive unchanged.
    EXPECT_EQ(*(*key)->submit_command(Bytes{0x80, 0x01}), (Bytes{0x80, 0x01}));
    // Changed while the platform key is open, to try both sides of the 4096-byte limit and then a
    // TBS failure.
    rig.pcp->script().submit = Bytes(4097, 0);
    EXPECT_EQ((*key)->submit_command(Bytes{1}).failure(), TpmStatus{0});
    rig.pcp->script().submit = Bytes(4096, 0);
    EXPECT_TRUE((*key)->submit_command(Bytes{1}).ok());
    rig.pcp->script().submit = 0x80280400u;
    EXPECT_EQ((*key)->submit_command(Bytes{1}).failure(), TpmStatus{0x80280400u});
  }
  Rig rig;
  rig.pcp->plant_key(kKey);
  // The installation key was planted and opens, so this status comes from the attempt to open the
  // attestation key.
  EXPECT_EQ(rig.attestor().open_platform_key().failure(), TpmStatus{kNteBadKeyset});  // no attestation key
}

}  // namespace
}  // namespace mivo::windows
