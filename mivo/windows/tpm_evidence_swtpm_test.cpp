// The TPM evidence of a round against a manufactured swtpm, with the
// installation key in the TPM: the attestor and platform key of this machine
// under the round's preparation and assembly, checked the way a back end
// checks them.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <tss2/tss2_mu.h>

#include <cstring>
#include <filesystem>

#include "mivo/core/paid/tpm/tpm_evidence.h"
#include "mivo/testing/swtpm/swtpm_fixture.h"
#include "mivo/testing/swtpm/tpm_credentials.h"
#include "mivo/windows/key.h"
#include "mivo/windows/openssl_crypto.h"
#include "mivo/windows/software_key_storage.h"
#include "mivo/windows/tpm_key_storage.h"
#include "mivo/windows/tpm_pcp.h"
#include "testing/runner/prerequisite.h"
#include "testing/tpm/tpm_verifier.h"

namespace mivo::windows {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKeyName = "mivo.installation.evidence";

// Runs the attestor over a TPM simulator. Each test gets its own simulator and a temporary folder
// holding its state, the TPM keys and the software keys, so no key carries over from one test to
// the next.
class TpmEvidenceSwtpmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "mivo-tpmevidence-XXXXXX").string();
    // mkdtemp replaces the X's in place, which is why the pattern is a mutable string. If it
    // fails, root_ stays empty and TearDown removes nothing.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directory(root_ + "/state");
    swtpm_ = testing::SwtpmFixture::start_manufactured(root_ + "/state");
    NORVALE_REQUIRE(swtpm_, "a manufactured swtpm cannot start here");
  }
  void TearDown() override {
    // The simulator has to go before the folder that holds its state.
    swtpm_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  // The TPM storage uses the same folder and simulator as the provider in attestor(), so a key
  // created here can be opened there by name. Each call builds new objects; what persists lies in
  // the folder and the TPM.
  std::shared_ptr<WindowsKeyProvider> keys() const {
    auto software = std::make_shared<SoftwareKeyStorage>(SoftwareKeyStorageOptions{
        .folder = root_ + "/sw-keys", .sealer = user_key_sealer(root_ + "/protector")});
    auto storage = std::make_shared<CombinedKeyStorage>(std::vector<std::shared_ptr<const KeyStorage>>{
        std::make_shared<TpmKeyStorage>(TpmKeyStorageOptions{.tcti = swtpm_->tcti(), .folder = root_ + "/tpm-keys"}),
        std::move(software)});
    return std::make_shared<WindowsKeyProvider>(std::string(kKeyName), false, std::move(storage),
                                                std::make_shared<TctiTbs>(swtpm_->tcti()), builtin_host_crypto());
  }

  // Another key name gives an attestor with a separate attestation key on the same TPM, which the
  // test of a wrong credential needs.
  PcpAttestor attestor(std::string_view key_name = kKeyName) const {
    return PcpAttestor(PcpAttestorOptions{
        .key_name = std::string(key_name),
        .pcp = std::make_shared<TpmPcp>(TpmPcpOptions{.tcti = swtpm_->tcti(), .folder = root_ + "/tpm-keys"}),
        .tbs = std::make_shared<TctiTbs>(swtpm_->tcti()),
        .keys = keys(),
        .privilege = [] { return process_privilege_of(0); }});
  }

  std::string root_;
  std::unique_ptr<testing::SwtpmFixture> swtpm_;
};

// The bytes count up from 0x30 and are the same on each call, so a test can call this again
// instead of keeping the value.
Sha256Digest statement() {
  Sha256Digest hash{};
  for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(0x30 + i);
  return hash;
}

TEST_F(TpmEvidenceSwtpmTest, RoundIsCertifiedAndEveryPartChecksOut) {
  Checked<OpenedInstallationKey, KeyError> created = keys()->create_key();
  ASSERT_TRUE(created.ok());
  // The rest of the test rests on this: a key in software storage could not be certified by the
  // TPM.
  ASSERT_EQ(created->storage, KeyStorageKind::tpm);
  const P256Bytes point = *created->key->public_key();
  // Lets go of the key before the attestor opens it by name. The public point was copied out above
  // for the verifier.
  created->key.reset();

  const PcpAttestor tpm = attestor();
  // Without a stored binding the preparation has to create an attestation key, so new_binding must
  // be set below.
  TpmPreparation prepared = tpm_prepare(std::nullopt, tpm, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<TpmReady>(prepared));
  // A copy, not a reference, because `prepared` is assigned again near the end while `ready` is
  // still in use.
  const TpmReady ready = std::get<TpmReady>(prepared);
  ASSERT_TRUE(ready.new_binding.has_value());
  const std::optional<testing::IdentityBinding> binding = testing::split_identity_binding(ready.request.ak_id_binding);
  ASSERT_TRUE(binding.has_value());

  // The back end checks the binding and answers with an activation blob made
  // in software; the attestation then holds in full.
  norvale::testing::TpmVerifier verifier;
  EXPECT_EQ(norvale::testing::TpmVerifier::check_binding(ready.request.ak_id_binding), "");
  // The blob is made for this EK and this attestation key together. The label "c1" is given again
  // to verify(), which checks the returned secret against the one made here.
  const std::optional<Bytes> blob = verifier.make_activation("c1", ready.request.ek_public, ready.request.ak_id_binding);
  ASSERT_TRUE(blob.has_value());
  Checked<TpmAttestation, TpmEvidenceFailure> got = assemble_tpm_evidence(tpm, ByteView(*blob), statement());
  ASSERT_TRUE(got.ok()) << display_tpm_stage(got.failure().failure());
  EXPECT_EQ(got->status, TpmAttestationStatus::certified);
  ASSERT_EQ(got->ek_certificates.size(), 1u);  // the NV certificate
  const std::optional<std::string> ca = testing::SwtpmFixture::local_ca_certificate_path();
  ASSERT_TRUE(ca.has_value());
  EXPECT_EQ(norvale::testing::TpmVerifier::check_ek_certificate(got->ek_certificates[0], *ca, ready.request.ek_public),
            "");
  const norvale::testing::TpmAttestationParts parts{.activation_secret = got->activation_secret,
                                                    .ek_certificates = got->ek_certificates,
                                                    .certify_info = *got->certify_info,
                                                    .certify_signature = *got->certify_signature,
                                                    .key_public = *got->key_public};
  EXPECT_EQ(verifier.verify("c1", ready.request.ak_id_binding, parts, statement(), point), "");

  // What the verifier refuses: another statement, another key, a changed
  // signature, another secret.
  Sha256Digest other_statement = statement();
  // Each refusal changes a single bit of one input and leaves the rest valid, so the message has
  // to name that part.
  other_statement[0] ^= 1;
  EXPECT_EQ(verifier.verify("c1", ready.request.ak_id_binding, parts, other_statement, point),
            "certify_info covers another statement");
  P256Bytes other_point = point;
  other_point[63] ^= 1;
  EXPECT_EQ(verifier.verify("c1", ready.request.ak_id_binding, parts, statement(), other_point),
            "key_public is not the installation's key");
  norvale::testing::TpmAttestationParts forged = parts;
  forged.certify_signature[forged.certify_signature.size() - 1] ^= 1;
  EXPECT_EQ(verifier.verify("c1", ready.request.ak_id_binding, forged, statement(), point),
            "certify_signature does not verify under the attestation key");
  // Starts from the valid parts again, so that the signature changed above cannot be the reason
  // for this refusal.
  forged = parts;
  (*forged.activation_secret)[0] ^= 1;
  EXPECT_EQ(verifier.verify("c1", ready.request.ak_id_binding, forged, statement(), point), "activation secret differs");

  // key_public: the installation key's template, which the Certify command's
  // password session needs; the AK is used by password too.
  const Bytes& key_public = *got->key_public;
  TPMT_PUBLIC area{};
  std::size_t offset = 0;
  ASSERT_EQ(Tss2_MU_TPMT_PUBLIC_Unmarshal(key_public.data(), key_public.size(), &offset, &area), TSS2_RC_SUCCESS);
  // Certify uses the certified object in its ADMIN role, which a password can authorize only while
  // ADMINWITHPOLICY is clear.
  EXPECT_EQ(area.objectAttributes & TPMA_OBJECT_ADMINWITHPOLICY, 0u);
  EXPECT_EQ(area.authPolicy.size, 0);
  // The signing key is used in the USER role, where USERWITHAUTH is what permits a password.
  EXPECT_NE(binding->pub.publicArea.objectAttributes & TPMA_OBJECT_USERWITHAUTH, 0u);

  // The next round finds the AK of the stored binding: no new key.
  prepared = tpm_prepare(std::nullopt, tpm, ready.new_binding);
  ASSERT_TRUE(std::holds_alternative<TpmReady>(prepared));
  EXPECT_EQ(std::get<TpmReady>(prepared).new_binding, std::nullopt);
  EXPECT_EQ(std::get<TpmReady>(prepared).request.ak_id_binding, *ready.new_binding);
  // No activation blob is passed: with the attestation key already known, evidence can be
  // assembled without activating a credential.
  ASSERT_TRUE(assemble_tpm_evidence(tpm, std::nullopt, statement()).ok());
}

// The simulator's own TPM2_MakeCredential gives a blob that activates just as
// the software one does.
TEST_F(TpmEvidenceSwtpmTest, SimulatorMadeCredentialActivatesToo) {
  ASSERT_TRUE(keys()->create_key().ok());
  const PcpAttestor tpm = attestor();
  TpmPreparation prepared = tpm_prepare(std::nullopt, tpm, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<TpmReady>(prepared));
  const TpmReady& ready = std::get<TpmReady>(prepared);
  // Chosen here, so the secret that comes back from activation can be compared with it directly.
  const Bytes secret(32, 0x5A);
  // TPM2_MakeCredential ties the secret to the name of the attestation key, which is derived from
  // its public area, so the name is computed from the public part of the binding.
  const Bytes blob = testing::swtpm_make_credential(
      swtpm_->tcti(), ready.request.ek_public,
      testing::tpm_name_of(testing::split_identity_binding(ready.request.ak_id_binding)->pub), secret);
  ASSERT_FALSE(blob.empty());
  Checked<TpmAttestation, TpmEvidenceFailure> got = assemble_tpm_evidence(tpm, ByteView(blob), statement());
  ASSERT_TRUE(got.ok()) << display_tpm_stage(got.failure().failure());
  EXPECT_EQ(got->activation_secret, secret);
}

TEST_F(TpmEvidenceSwtpmTest, CredentialForAnotherAkFailsActivationAndDropsTheAk) {
  ASSERT_TRUE(keys()->create_key().ok());
  const PcpAttestor tpm = attestor();
  TpmPreparation prepared = tpm_prepare(std::nullopt, tpm, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<TpmReady>(prepared));
  // Creates a second attestation key on the same TPM. The EK is shared, so the blob below is made
  // for the right EK and differs only in the key it names.
  Checked<Bytes, TpmStatus> other = attestor("mivo.installation.other").create_attestation_key();
  ASSERT_TRUE(other.ok());
  norvale::testing::TpmVerifier verifier;
  const std::optional<Bytes> blob =
      verifier.make_activation("c2", std::get<TpmReady>(prepared).request.ek_public, *other);
  ASSERT_TRUE(blob.has_value());
  Checked<TpmAttestation, TpmEvidenceFailure> got = assemble_tpm_evidence(tpm, ByteView(*blob), statement());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.failure().stage, TpmStage::activate);
  // A nonzero code shows that the refusal came from below the attestor, since its own checks
  // report 0.
  EXPECT_NE(got.failure().code, 0u);
  EXPECT_TRUE(got.failure().activation);
  // The failed assembly must also have removed the attestation key, so a later preparation cannot
  // find it again.
  EXPECT_FALSE(*tpm.open_attestation_key());
}

TEST_F(TpmEvidenceSwtpmTest, SimulatorGoneMidRoundGivesAStage) {
  ASSERT_TRUE(keys()->create_key().ok());
  const PcpAttestor tpm = attestor();
  ASSERT_TRUE(std::holds_alternative<TpmReady>(tpm_prepare(std::nullopt, tpm, std::nullopt)));
  // Stopped after a preparation that succeeded, so the attestation key exists and the failure can
  // only come from assembly.
  swtpm_->stop();
  Checked<TpmAttestation, TpmEvidenceFailure> got = assemble_tpm_evidence(tpm, std::nullopt, statement());
  ASSERT_FALSE(got.ok());
  // Opening the keys is the first step that needs the TPM here, as no blob is passed to activate.
  EXPECT_EQ(got.failure().stage, TpmStage::open_keys);
  EXPECT_NE(got.failure().code, 0u);
}

}  // namespace
}  // namespace mivo::windows
