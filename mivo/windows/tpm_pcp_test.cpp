/*
 * Drives the attestor through the provider against a software TPM and checks the returned bytes
 * with other tools: the TSS unmarshallers, OpenSSL and a hand-made TPM command. Two fixtures give
 * a test its own temporary folder and simulator: one starts on blank state and sets no key folder,
 * the other starts on manufactured state and shares a key folder with the installation key
 * provider. Their helpers build a new attestor for each call, so what carries over between calls
 * is the TPM's state and the files on disk. The simulator serves one connection at a time, so a
 * helper that opens its own must close it before the next user connects.
 */
#include "mivo/windows/tpm_pcp.h"

#include <gtest/gtest.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_tctildr.h>

#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "mivo/core/wire/paid/exchange_documents.h"
#include "mivo/testing/keys/fake_key_storage.h"
#include "mivo/testing/swtpm/swtpm_fixture.h"
#include "mivo/testing/swtpm/tpm_credentials.h"
#include "mivo/windows/key.h"
#include "mivo/windows/openssl_crypto.h"
#include "mivo/windows/software_key_storage.h"
#include "mivo/windows/tpm_key_storage.h"
#include "testing/runner/prerequisite.h"

namespace mivo::windows {
namespace {

namespace fs = std::filesystem;

// Covers what the provider reports without keys: version, manufacturer, EK and certificates. The
// simulator's NV starts without certificates and the store folder empty, so a test puts in what it
// expects to find.
class TpmPcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the trailing XXXXXX in place, so the pattern has to be a mutable string;
    // afterwards it holds the real folder name.
    std::string pattern = (fs::temp_directory_path() / "mivo-pcp-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Set after mkdtemp has succeeded: a failed ASSERT leaves SetUp early with root_ empty, and
    // TearDown then removes nothing.
    root_ = pattern;
    fs::create_directory(root_ + "/state");
    fs::create_directory(root_ + "/store");
    swtpm_ = testing::SwtpmFixture::start(root_ + "/state");
    NORVALE_REQUIRE(swtpm_, "swtpm cannot start here");
  }
  void TearDown() override {
    // The simulator goes first, because its state folder lies under root_ and must not be deleted
    // while it is in use.
    swtpm_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  // `folder` is left out and so stays empty, which means no keys. Both ports get the same TCTI
  // string, so the version from TBS and the facts from the provider describe one TPM.
  PcpAttestor attestor() const {
    return PcpAttestor(PcpAttestorOptions{
        .key_name = "mivo.installation.pcp",
        .pcp = std::make_shared<TpmPcp>(TpmPcpOptions{.tcti = swtpm_->tcti(), .store = root_ + "/store"}),
        .tbs = std::make_shared<TctiTbs>(swtpm_->tcti())});
  }

  // Puts `content` in an owner-readable NV index, in writes of 512 bytes.
  void define_nv(TPM2_HANDLE index, const Bytes& content) const {
    // A connection of the helper's own, closed again at the end so that the attestor can reach the
    // simulator afterwards.
    TSS2_TCTI_CONTEXT* tcti = nullptr;
    ASSERT_EQ(Tss2_TctiLdr_Initialize(swtpm_->tcti().c_str(), &tcti), TSS2_RC_SUCCESS);
    ESYS_CONTEXT* esys = nullptr;
    ASSERT_EQ(Esys_Initialize(&esys, tcti, nullptr), TSS2_RC_SUCCESS);
    // The index gets an empty auth value. That does not matter to the access below, which is
    // authorised by the owner hierarchy, whose password is also empty on this TPM.
    const TPM2B_AUTH auth{};
    TPM2B_NV_PUBLIC pub{};
    pub.nvPublic.nvIndex = index;
    pub.nvPublic.nameAlg = TPM2_ALG_SHA256;
    // OWNERWRITE admits the writes below and OWNERREAD a later read under owner authorisation.
    // NO_DA keeps the index out of the dictionary-attack lockout.
    pub.nvPublic.attributes = TPMA_NV_OWNERWRITE | TPMA_NV_OWNERREAD | TPMA_NV_NO_DA;
    // The size is fixed at definition and is a 16-bit field, so content must stay below 65536
    // bytes.
    pub.nvPublic.dataSize = static_cast<std::uint16_t>(content.size());
    ESYS_TR nv = ESYS_TR_NONE;
    ASSERT_EQ(Esys_NV_DefineSpace(esys, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &auth, &pub,
                                  &nv),
              TSS2_RC_SUCCESS);
    // The 1500-byte certificate goes out as 512 bytes at offset 0, 512 at 512 and the remaining
    // 476 at 1024. Empty content defines the index and writes nothing.
    for (std::size_t offset = 0; offset < content.size(); offset += 512) {
      TPM2B_MAX_NV_BUFFER data{};
      data.size = static_cast<std::uint16_t>(std::min<std::size_t>(512, content.size() - offset));
      std::memcpy(data.buffer, content.data() + offset, data.size);
      ASSERT_EQ(Esys_NV_Write(esys, ESYS_TR_RH_OWNER, nv, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &data,
                              static_cast<std::uint16_t>(offset)),
                TSS2_RC_SUCCESS);
    }
    // ESYS goes before the TCTI it runs on. Esys_Finalize does not free a TCTI the caller passed
    // in, so the second call is needed to end the connection.
    Esys_Finalize(&esys);
    Tss2_TctiLdr_Finalize(&tcti);
  }

  // The stream is a temporary, flushed and closed at the end of the statement, so the file is
  // complete before an attestor reads it.
  void write_file(const std::string& path, const Bytes& content) const {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                static_cast<std::streamsize>(content.size()));
  }

  std::string root_;
  std::unique_ptr<testing::SwtpmFixture> swtpm_;
};

TEST_F(TpmPcpTest, VersionAndManufacturer) {
  EXPECT_EQ(*attestor().tpm_version(), TpmPresence::tpm20);
  // The letters fill the number from the high byte down: 0x49 'I', 0x42 'B', 0x4D 'M', 0x00. As a
  // little-endian property that is the byte sequence 00 4D 42 49.
  EXPECT_EQ(attestor().manufacturer_id(), std::optional<std::uint32_t>(0x49424D00));  // "IBM"
}

TEST_F(TpmPcpTest, EkPublicIsTheStandardRsaEk) {
  Checked<Bytes, TpmStatus> ek = attestor().ek_public();
  ASSERT_TRUE(ek.ok());
  TPM2B_PUBLIC pub{};
  std::size_t offset = 0;
  ASSERT_EQ(Tss2_MU_TPM2B_PUBLIC_Unmarshal(ek->data(), ek->size(), &offset, &pub), TSS2_RC_SUCCESS);
  // Unmarshalling moves offset past what it consumed; reaching the end shows that nothing trails
  // the public area.
  EXPECT_EQ(offset, ek->size());
  EXPECT_EQ(pub.publicArea.type, TPM2_ALG_RSA);
  EXPECT_EQ(pub.publicArea.parameters.rsaDetail.keyBits, 2048);
  EXPECT_EQ(pub.publicArea.unique.rsa.size, 256);
  // CreatePrimary derives the key from the endorsement seed and the template, so making it anew
  // after the flush gives the same public area.
  EXPECT_EQ(*attestor().ek_public(), *ek);  // the same key each time
}

// Four sources give three results: the NV index and the EKCERT file hold the same bytes and count
// once. The contents are filler rather than DER, so this also expects certificates to be passed on
// unparsed.
TEST_F(TpmPcpTest, EkCertificatesFromNvAndTheStoreDeduplicated) {
  Bytes nv_cert(1500);
  for (std::size_t i = 0; i < nv_cert.size(); ++i) nv_cert[i] = static_cast<std::uint8_t>(i * 7);
  define_nv(0x01C00002, nv_cert);
  write_file(root_ + "/store/EKCERT", nv_cert);  // a file copy of the NV certificate
  fs::create_directory(root_ + "/store/INTERMEDIATE_CA_EKCERT");
  // Written before "a", so the expected order of a, then b, comes from the names and not from the
  // order of creation.
  write_file(root_ + "/store/INTERMEDIATE_CA_EKCERT/b", Bytes(40, 0xB));
  write_file(root_ + "/store/INTERMEDIATE_CA_EKCERT/a", Bytes(30, 0xA));
  const std::vector<Bytes> got = attestor().ek_certificates();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], nv_cert);
  EXPECT_EQ(got[1], Bytes(30, 0xA));
  EXPECT_EQ(got[2], Bytes(40, 0xB));
}

// With no simulator behind the address, connecting fails. The version query still succeeds and
// answers `none`, the optional fact and the list come back empty, and the EK query reports a
// failure.
TEST(TpmPcp, NoTpmGivesNoFactsAndNoCertificates) {
  const PcpAttestor attestor(PcpAttestorOptions{
      .key_name = "mivo.installation.pcp",
      .pcp = std::make_shared<TpmPcp>(TpmPcpOptions{.tcti = "swtpm:host=127.0.0.1,port=1"}),
      .tbs = std::make_shared<TctiTbs>("swtpm:host=127.0.0.1,port=1")});
  EXPECT_EQ(*attestor.tpm_version(), TpmPresence::none);
  EXPECT_EQ(attestor.manufacturer_id(), std::nullopt);
  EXPECT_TRUE(attestor.ek_certificates().empty());
  EXPECT_FALSE(attestor.ek_public().ok());
}

// Shared by the attestor and the installation key provider. The attestation key's file name is
// built from it, which is how deleting one key can find the other.
constexpr std::string_view kKeyName = "mivo.installation.pcp";

using testing::IdentityBinding;

std::optional<IdentityBinding> split_binding(const Bytes& in) { return testing::split_identity_binding(in); }
TPM2B_NAME name_of(const TPM2B_PUBLIC& pub) { return testing::tpm_name_of(pub); }
bool rsa_verifies(const TPM2B_PUBLIC& pub, const std::uint8_t* data, std::size_t size, const TPMT_SIGNATURE& sig) {
  return testing::rsassa_sha256_verifies(pub, data, size, sig);
}

void write_certificate(const std::string& path, const Bytes& content) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                              static_cast<std::streamsize>(content.size()));
}

// A manufactured swtpm (EK and EK certificate made by swtpm_setup) with the
// TPM key provider's folder beside it.
class TpmPcpKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "mivo-pcpkeys-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directory(root_ + "/state");
    fs::create_directory(root_ + "/store");
    swtpm_ = testing::SwtpmFixture::start_manufactured(root_ + "/state");
    NORVALE_REQUIRE(swtpm_, "a manufactured swtpm cannot start here");
  }
  void TearDown() override {
    swtpm_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  // SetUp does not create this folder, so a test starts without key files, and looking for a key
  // has to cope with a missing folder.
  std::string folder() const { return root_ + "/tpm-keys"; }

  // Another key_name gives a second attestation key in the same folder and on the same TPM,
  // without replacing the first.
  PcpAttestor attestor(std::string_view key_name = kKeyName) const {
    return PcpAttestor(PcpAttestorOptions{
        .key_name = std::string(key_name),
        .pcp = std::make_shared<TpmPcp>(
            TpmPcpOptions{.tcti = swtpm_->tcti(), .store = root_ + "/store", .folder = folder()}),
        .tbs = std::make_shared<TctiTbs>(swtpm_->tcti())});
  }

  // Uses the same TPM and the same folder() as attestor(), so both see one set of key files. The
  // software storage beside it keeps its files elsewhere under root_.
  WindowsKeyProvider installation_keys() const {
    auto software = std::make_shared<SoftwareKeyStorage>(SoftwareKeyStorageOptions{
        .folder = root_ + "/sw-keys", .sealer = user_key_sealer(root_ + "/protector")});
    auto storage = std::make_shared<CombinedKeyStorage>(std::vector<std::shared_ptr<const KeyStorage>>{
        std::make_shared<TpmKeyStorage>(TpmKeyStorageOptions{.tcti = swtpm_->tcti(), .folder = folder()}),
        std::move(software)});
    return WindowsKeyProvider(std::string(kKeyName), false, std::move(storage),
                              std::make_shared<TctiTbs>(swtpm_->tcti()), builtin_host_crypto());
  }

  // What a back end does with the EK public and the attestation key's name,
  // here by the simulator's own TPM2_MakeCredential: the activation blob.
  Bytes make_credential(const Bytes& ek_public, const TPM2B_NAME& ak_name, const Bytes& secret) const {
    return testing::swtpm_make_credential(swtpm_->tcti(), ek_public, ak_name, secret);
  }

  std::string root_;
  std::unique_ptr<testing::SwtpmFixture> swtpm_;
};

TEST_F(TpmPcpKeysTest, AttestationKeyCreateReplaceAndDelete) {
  // A missing key is an answer, not a failure: the result is ok and holds false.
  EXPECT_FALSE(*attestor().open_attestation_key());
  Checked<Bytes, TpmStatus> first = attestor().create_attestation_key();
  ASSERT_TRUE(first.ok()) << first.failure().code;
  EXPECT_TRUE(*attestor().open_attestation_key());
  Checked<Bytes, TpmStatus> second = attestor().create_attestation_key();
  ASSERT_TRUE(second.ok());
  EXPECT_NE(split_binding(*first)->pub.publicArea.unique.rsa.size, 0);
  // The bindings carry the public key, so creation under the same name must have made a new key
  // and not returned the stored one.
  EXPECT_NE(*first, *second);  // replaced by a new key
  ASSERT_TRUE(attestor().delete_attestation_key().ok());
  EXPECT_FALSE(*attestor().open_attestation_key());
  EXPECT_TRUE(attestor().delete_attestation_key().ok());  // nothing left to delete
}

TEST_F(TpmPcpKeysTest, AttestationKeyGoesWithTheInstallationKey) {
  ASSERT_TRUE(installation_keys().create_key().ok());
  ASSERT_TRUE(attestor().create_attestation_key().ok());
  ASSERT_TRUE(installation_keys().delete_key().ok());
  EXPECT_FALSE(*attestor().open_attestation_key());
  // Checked apart from the open above, because open also answers false for a file that is present
  // but that the TPM cannot load, as after a wipe.
  EXPECT_FALSE(fs::exists(folder() + "/" + std::string(kKeyName) + ".attestation"));
}

TEST_F(TpmPcpKeysTest, AttestationKeyOfAWipedTpmIsNotFound) {
  ASSERT_TRUE(attestor().create_attestation_key().ok());
  // Stop, erase, start: the new state gets new seeds and therefore another SRK. The key file in
  // folder() survives, but its private part was wrapped under the old SRK and no longer loads.
  swtpm_.reset();
  fs::remove_all(root_ + "/state");
  fs::create_directory(root_ + "/state");
  swtpm_ = testing::SwtpmFixture::start(root_ + "/state");
  ASSERT_NE(swtpm_, nullptr);
  Checked<bool, TpmStatus> opened = attestor().open_attestation_key();
  // The TPM's refusal to load the old key has to arrive as a successful false, so that callers
  // treat it like a key that was never made.
  ASSERT_TRUE(opened.ok());
  EXPECT_FALSE(*opened);
}

TEST_F(TpmPcpKeysTest, IdentityBindingIsSignedByTheAttestationKeyOverItsOwnCreation) {
  Checked<Bytes, TpmStatus> bytes = attestor().create_attestation_key();
  ASSERT_TRUE(bytes.ok());
  const std::optional<IdentityBinding> b = split_binding(*bytes);
  ASSERT_TRUE(b.has_value());
  const TPMT_PUBLIC& ak = b->pub.publicArea;
  EXPECT_EQ(ak.type, TPM2_ALG_RSA);
  EXPECT_EQ(ak.parameters.rsaDetail.keyBits, 2048);
  // A restricted key signs only digests the TPM itself produced, which is what makes its signature
  // on an attestation structure meaningful.
  EXPECT_NE(ak.objectAttributes & TPMA_OBJECT_RESTRICTED, 0u);
  EXPECT_NE(ak.objectAttributes & TPMA_OBJECT_USERWITHAUTH, 0u);
  EXPECT_EQ(ak.parameters.rsaDetail.scheme.scheme, TPM2_ALG_RSASSA);

  EXPECT_TRUE(rsa_verifies(b->pub, b->attest.attestationData, b->attest.size, b->signature));
  TPM2B_ATTEST tampered = b->attest;
  // One flipped bit in the last byte must break the signature; this shows that the check above
  // really depends on the attested data.
  tampered.attestationData[tampered.size - 1] ^= 1;
  EXPECT_FALSE(rsa_verifies(b->pub, tampered.attestationData, tampered.size, b->signature));

  // The attested creation is this key's: its name and its creation data.
  TPMS_ATTEST attest{};
  std::size_t offset = 0;
  ASSERT_EQ(Tss2_MU_TPMS_ATTEST_Unmarshal(b->attest.attestationData, b->attest.size, &offset, &attest),
            TSS2_RC_SUCCESS);
  // The magic marks a structure generated inside a TPM. A restricted key will not sign outside
  // data that begins with it.
  EXPECT_EQ(attest.magic, TPM2_GENERATED_VALUE);
  EXPECT_EQ(attest.type, TPM2_ST_ATTEST_CREATION);
  const TPM2B_NAME name = name_of(b->pub);
  // Sizes are compared first, so the memcmp below stays within both names. The name contains a
  // digest of the public area, so equality ties the statement to exactly this key.
  ASSERT_EQ(attest.attested.creation.objectName.size, name.size);
  EXPECT_EQ(std::memcmp(attest.attested.creation.objectName.name, name.name, name.size), 0);
  std::uint8_t creation[sizeof(TPMS_CREATION_DATA)];
  std::size_t creation_size = 0;
  // The TPM hashes the creation data without the two-byte size of its TPM2B wrapper, so the inner
  // structure is marshalled here. The C struct holds its arrays at full capacity, which makes its
  // sizeof large enough for the marshalled form.
  ASSERT_EQ(Tss2_MU_TPMS_CREATION_DATA_Marshal(&b->creation.creationData, creation, sizeof creation, &creation_size),
            TSS2_RC_SUCCESS);
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(creation, creation_size, digest);
  ASSERT_EQ(attest.attested.creation.creationHash.size, SHA256_DIGEST_LENGTH);
  EXPECT_EQ(std::memcmp(attest.attested.creation.creationHash.buffer, digest, sizeof digest), 0);
}

TEST_F(TpmPcpKeysTest, ActivationReturnsTheSecretOnlyToItsAttestationKey) {
  Checked<Bytes, TpmStatus> ek = attestor().ek_public();
  ASSERT_TRUE(ek.ok());
  Checked<Bytes, TpmStatus> ours = attestor().create_attestation_key();
  ASSERT_TRUE(ours.ok());
  // 16 bytes; TPM2_MakeCredential accepts no secret longer than the digest of the EK's name
  // algorithm, 32 bytes for SHA-256.
  const Bytes secret = {0x5e, 0xc2, 0xe7, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c};
  // The credential is bound to two things, the EK that can decrypt it and the name of the
  // attestation key that must be loaded beside it.
  const Bytes blob = make_credential(*ek, name_of(split_binding(*ours)->pub), secret);
  ASSERT_FALSE(blob.empty());
  Checked<Bytes, TpmStatus> recovered = attestor().activate_credential(blob);
  ASSERT_TRUE(recovered.ok()) << std::hex << recovered.failure().code;
  EXPECT_EQ(*recovered, secret);

  // A credential made for another attestation key: the TPM refuses it with its
  // own response code, which the failed stage shows.
  Checked<Bytes, TpmStatus> other = attestor("mivo.installation.other").create_attestation_key();
  ASSERT_TRUE(other.ok());
  // Same EK and same secret as before; the name is the one difference, so the refusal can be put
  // down to it.
  const Bytes foreign = make_credential(*ek, name_of(split_binding(*other)->pub), secret);
  Checked<Bytes, TpmStatus> refused = attestor().activate_credential(foreign);
  ASSERT_FALSE(refused.ok());
  const std::uint32_t rc = refused.failure().code;
  // The layer bits tell who produced a code. The TPM's own layer means that the command reached
  // the TPM and was not turned down by ESYS or the TCTI.
  EXPECT_EQ(rc & TSS2_RC_LAYER_MASK, TSS2_TPM_RC_LAYER);
  // Format-one codes concern a particular handle, session or parameter of the command.
  EXPECT_NE(rc & TPM2_RC_FMT1, 0u);
  char want[32];
  // The code is padded to eight hex digits: 0x1d5 would read "activate:0x000001d5".
  std::snprintf(want, sizeof want, "activate:0x%08x", rc);
  EXPECT_EQ(display_tpm_stage(TpmFailure{.stage = TpmStage::activate, .code = rc}), want);

  // Bytes that are not an activation blob are refused before the TPM.
  EXPECT_EQ(attestor().activate_credential(Bytes{1, 2, 3}).failure().code, kNteBadData);
}

TEST_F(TpmPcpKeysTest, PlatformKeyHandlesAndCommandSubmission) {
  // The platform key needs both keys, so the installation key and the attestation key are created
  // before it is opened.
  ASSERT_TRUE(installation_keys().create_key().ok());
  Checked<Bytes, TpmStatus> binding = attestor().create_attestation_key();
  ASSERT_TRUE(binding.ok());
  const PcpAttestor pcp = attestor();
  Checked<std::unique_ptr<TpmPlatformKey>, TpmStatus> platform = pcp.open_platform_key();
  ASSERT_TRUE(platform.ok()) << std::hex << platform.failure().code;
  // Mind the accessors: handle_object() is the installation key and key_handle() the attestation
  // key, as the ECC and RSA public areas read below confirm.
  const std::uint32_t key_handle = (*platform)->handle_object().handle;
  const std::uint32_t ak_handle = (*platform)->key_handle().handle;
  // The top byte of a handle is its type: 0x80000001 >> 24 is 0x80, a transient object.
  EXPECT_EQ(key_handle >> 24, TPM2_HT_TRANSIENT);
  EXPECT_EQ(ak_handle >> 24, TPM2_HT_TRANSIENT);
  EXPECT_NE(key_handle, ak_handle);

  // TPM2_ReadPublic, hand-made, for each handle.
  const auto read_public = [&](std::uint32_t handle) -> std::optional<TPM2B_PUBLIC> {
    // Fields are big-endian: tag 0x8001 (no sessions), total size 14, command code 0x173, then the
    // handle. The size is the 10-byte header plus 4 bytes of handle.
    const Bytes command = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x01, 0x73,
                           static_cast<std::uint8_t>(handle >> 24), static_cast<std::uint8_t>(handle >> 16),
                           static_cast<std::uint8_t>(handle >> 8), static_cast<std::uint8_t>(handle)};
    // Sent through the platform key, because transient handles mean something only on the
    // connection that loaded the keys.
    Checked<Bytes, TpmStatus> response = (*platform)->submit_command(command);
    if (!response.ok() || response->size() < 10) return std::nullopt;
    const Bytes& r = *response;
    // A response header is a 2-byte tag, a 4-byte size and a 4-byte code, so the code sits in
    // bytes 6 to 9. An ok result from submit_command says that a response came, not that the TPM
    // accepted the command.
    const std::uint32_t rc = (std::uint32_t{r[6]} << 24) | (std::uint32_t{r[7]} << 16) | (std::uint32_t{r[8]} << 8) | r[9];
    if (rc != 0) return std::nullopt;
    TPM2B_PUBLIC pub{};
    // Parameters follow the 10-byte header directly when there are no sessions. The key's name and
    // qualified name come after the public area, so offset is not expected to reach the end.
    std::size_t offset = 10;
    if (Tss2_MU_TPM2B_PUBLIC_Unmarshal(r.data(), r.size(), &offset, &pub) != TSS2_RC_SUCCESS) return std::nullopt;
    return pub;
  };
  const std::optional<TPM2B_PUBLIC> ak = read_public(ak_handle);
  ASSERT_TRUE(ak.has_value());
  EXPECT_EQ(std::memcmp(&ak->publicArea.unique.rsa, &split_binding(*binding)->pub.publicArea.unique.rsa,
                        sizeof(TPM2B_PUBLIC_KEY_RSA)),
            0);
  EXPECT_NE(ak->publicArea.objectAttributes & TPMA_OBJECT_USERWITHAUTH, 0u);
  const std::optional<TPM2B_PUBLIC> key = read_public(key_handle);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->publicArea.type, TPM2_ALG_ECC);
  // With this attribute clear and no policy, uses in the admin role, such as certifying the key,
  // can be authorised with its auth value.
  EXPECT_EQ(key->publicArea.objectAttributes & TPMA_OBJECT_ADMINWITHPOLICY, 0u);
  EXPECT_EQ(key->publicArea.authPolicy.size, 0);
  EXPECT_FALSE(read_public(0x80FFFFF0).has_value());  // the TPM's error comes back as a response

  // Closing the platform key frees the connection and the loaded keys.
  platform->reset();
  // Makes a new connection, which depends on the one held by the platform key being gone. The
  // stored attestation key must still load after its handle was released.
  EXPECT_TRUE(*attestor().open_attestation_key());
}

TEST_F(TpmPcpKeysTest, EkCertificateFromNvChainsToTheLocalCa) {
  const std::vector<Bytes> certificates = attestor().ek_certificates();
  // The store is still empty here, so the one certificate comes from the manufactured TPM's NV.
  ASSERT_EQ(certificates.size(), 1u);
  // d2i_X509 advances the pointer it is given, so it gets a separate variable.
  const std::uint8_t* der = certificates[0].data();
  X509* ek_cert = d2i_X509(nullptr, &der, static_cast<long>(certificates[0].size()));
  ASSERT_NE(ek_cert, nullptr);
  const std::optional<std::string> ca_path = testing::SwtpmFixture::local_ca_certificate_path();
  ASSERT_TRUE(ca_path.has_value());
  FILE* file = std::fopen(ca_path->c_str(), "r");
  ASSERT_NE(file, nullptr);
  X509* ca = PEM_read_X509(file, nullptr, nullptr, nullptr);
  // Closed before the assertion, which would otherwise leave the test with the file open.
  std::fclose(file);
  ASSERT_NE(ca, nullptr);
  // A borrowed pointer that belongs to `ca`: it is not freed here and must not be used after
  // X509_free(ca).
  EVP_PKEY* ca_key = X509_get0_pubkey(ca);
  // X509_verify returns 0 for a wrong signature and may return a negative value on error, so
  // success is exactly 1. It checks the signature alone, not validity dates or extensions.
  EXPECT_EQ(X509_verify(ek_cert, ca_key), 1);
  X509_free(ca);
  X509_free(ek_cert);

  // A file copy of the NV certificate in the provider's store adds nothing.
  write_certificate(root_ + "/store/EKCERT", certificates[0]);
  EXPECT_EQ(attestor().ek_certificates(), certificates);
}

}  // namespace
}  // namespace mivo::windows
