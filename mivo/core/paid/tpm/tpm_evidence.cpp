/*
 * Runs the TPM side of one evidence round as two separate entry points over the same attestor.
 * tpm_prepare works through its checks in a fixed order and stops at the first that decides the
 * outcome; its last step picks a stored or a newly created attestation key. assemble_tpm_evidence
 * optionally activates a credential, has the platform key read and certify the installation key,
 * filters the EK certificates and passes the result to tpm_attestation_certified, which checks the
 * limits again. No state is kept here between calls: the binding, the blob and the statement hash
 * come from the caller.
 */
#include "mivo/core/paid/tpm/tpm_evidence.h"

#include <algorithm>
#include <memory>

#include "mivo/core/paid/tpm/tpm_commands.h"
#include "mivo/core/text/base64.h"

namespace mivo {
namespace {

// Leaves `activation` false, so the activation step in assemble_tpm_evidence has to build its
// failure by hand.
TpmEvidenceFailure at(TpmStage stage, std::uint32_t code = 0) { return TpmEvidenceFailure{stage, code, false}; }

// Both ends are inclusive and empty is refused: with a limit of 1,024, sizes 1 and 1,024 pass
// while 0 and 1,025 do not.
bool bounded(std::size_t size, std::size_t largest) { return size >= 1 && size <= largest; }

}  // namespace

std::string_view tpm_attestation_status_text(TpmAttestationStatus status) {
  switch (status) {
    case TpmAttestationStatus::certified: return "certified";
    case TpmAttestationStatus::unsupported: return "unsupported";
    case TpmAttestationStatus::unprivileged: return "unprivileged";
    case TpmAttestationStatus::software_key: return "software_key";
    case TpmAttestationStatus::tpm_error: return "tpm_error";
    case TpmAttestationStatus::local_test: return "local_test";
  }
  // Reached only by a value outside the enumerators. Without a default case, compilers can warn
  // when a new enumerator has no text.
  return "tpm_error";
}

Checked<TpmReady, TpmEvidenceFailure> tpm_prepare_attestation_key(const TpmAttestor& attestor,
                                                                 const std::optional<Bytes>& stored_binding) {
  Checked<Bytes, TpmStatus> ek = attestor.ek_public();
  if (!ek) return at(TpmStage::ek_public, ek.failure().code);
  if (!bounded(ek->size(), kTpmLargestEkPublic)) return at(TpmStage::ek_public);
  TpmReady ready{.request = {.ek_public = std::move(*ek), .ak_id_binding = {}}, .new_binding = std::nullopt};

  // An empty or oversized stored binding counts as none: the lookup is skipped and a new key is
  // created.
  if (stored_binding && bounded(stored_binding->size(), kTpmLargestBinding)) {
    Checked<bool, TpmStatus> found = attestor.open_attestation_key();
    if (!found) return at(TpmStage::ak_lookup, found.failure().code);
    if (*found) {
      // new_binding stays empty here, which is how the caller tells a reused key from a new one.
      ready.request.ak_id_binding = *stored_binding;
      return ready;
    }
  }
  Checked<Bytes, TpmStatus> created = attestor.create_attestation_key();
  if (!created) return at(TpmStage::ak_create, created.failure().code);
  // The key exists by now but its binding is unusable, so it is deleted again rather than left
  // behind. The result of the deletion is ignored, and the code is 0 because the creation itself
  // succeeded.
  if (!bounded(created->size(), kTpmLargestBinding)) {
    (void)attestor.delete_attestation_key();
    return at(TpmStage::ak_create);
  }
  // Copy first, move second: the other way round the request would be left with a moved-from
  // binding.
  ready.request.ak_id_binding = *created;
  ready.new_binding = std::move(*created);
  return ready;
}

TpmPreparation tpm_prepare(std::optional<LocalTestTpm> local_test, const TpmAttestor& attestor,
                           const std::optional<Bytes>& stored_binding) {
  if (local_test) return *local_test;
  Checked<TpmPresence, TpmStatus> version = attestor.tpm_version();
  if (!version) return at(TpmStage::presence);  // the host's status is not kept
  // From here on, an answer that rules the TPM out is returned as a status, while a call that
  // could not answer is returned as a failure with its stage.
  if (*version != TpmPresence::tpm20) return TpmAttestationStatus::unsupported;
  Checked<bool, TpmStatus> privileged = attestor.is_privileged();
  if (!privileged) return at(TpmStage::privilege, privileged.failure().code);
  if (!*privileged) return TpmAttestationStatus::unprivileged;
  Checked<bool, TpmStatus> resident = attestor.key_in_tpm();
  if (!resident) return at(TpmStage::residency, resident.failure().code);
  if (!*resident) return TpmAttestationStatus::software_key;
  Checked<TpmReady, TpmEvidenceFailure> ready = tpm_prepare_attestation_key(attestor, stored_binding);
  if (!ready) return ready.failure();
  return std::move(*ready);
}

Checked<TpmAttestation, TpmEvidenceFailure> assemble_tpm_evidence(const TpmAttestor& attestor,
                                                                  std::optional<ByteView> activation_blob,
                                                                  const Sha256Digest& statement_hash) {
  std::optional<Bytes> secret;
  if (activation_blob) {
    Checked<Bytes, TpmStatus> activated = attestor.activate_credential(*activation_blob);
    // Any size but 32 is treated like a refusal. Either way the attestation key is deleted and the
    // failure is marked as activation; a refusal keeps the host's code, a wrong size gives 0.
    if (!activated || activated->size() != kTpmSecretSize) {
      (void)attestor.delete_attestation_key();
      return TpmEvidenceFailure{TpmStage::activate, activated ? 0u : activated.failure().code, true};
    }
    secret = std::move(*activated);
  }

  // Declared outside the block because they outlive the platform key, which is released before the
  // EK certificates are read.
  Bytes key_public;
  TpmCertifyParts certified;
  {
    Checked<std::unique_ptr<TpmPlatformKey>, TpmStatus> opened = attestor.open_platform_key();
    if (!opened) return at(TpmStage::open_keys, opened.failure().code);
    // Released when this scope ends, on every path.
    const std::unique_ptr<TpmPlatformKey> platform = std::move(*opened);
    if (!platform) return at(TpmStage::open_keys);

    // The same reference goes into ReadPublic and Certify, so key_public and certify_info concern
    // one key.
    const TpmKeyReference key = platform->handle_object();
    Checked<Bytes, TpmStatus> read = platform->submit_command(tpm_read_public_command(key.handle));
    if (!read) return at(TpmStage::read_public, read.failure().code);
    Checked<Bytes, std::uint32_t> area = tpm_read_public_response(*read);
    if (!area) return at(TpmStage::read_public, area.failure());
    key_public = std::move(*area);

    const TpmKeyReference ak = platform->key_handle();
    const std::optional<Bytes> command = tpm_certify_command(key, ak, statement_hash);
    // No command could be built, so nothing is submitted and there is no code to report.
    if (!command) return at(TpmStage::certify);
    Checked<Bytes, TpmStatus> response = platform->submit_command(*command);
    if (!response) return at(TpmStage::certify, response.failure().code);
    Checked<TpmCertifyParts, std::uint32_t> parts = tpm_certify_response(*response);
    if (!parts) return at(TpmStage::certify, parts.failure());
    certified = std::move(*parts);
  }

  std::vector<Bytes> kept;
  for (Bytes& certificate : attestor.ek_certificates()) {
    // Counts kept certificates, not those seen, so skipped ones do not use up a place. Empty,
    // oversized and repeated entries are dropped without failing the round.
    if (kept.size() >= kTpmMostCertificates) break;
    if (!bounded(certificate.size(), kTpmLargestCertificate)) continue;
    if (std::find(kept.begin(), kept.end(), certificate) != kept.end()) continue;
    kept.push_back(std::move(certificate));
  }
  // The secret and the certificates already meet the limits checked there, so only the three
  // statement parts could still be refused.
  Checked<TpmAttestation> attestation =
      tpm_attestation_certified(std::move(secret), std::move(kept), std::move(certified.certify_info),
                                std::move(certified.signature), std::move(key_public));
  if (!attestation) return at(TpmStage::attestation);
  return std::move(*attestation);
}

// Refuses where assemble_tpm_evidence filters: one bad or repeated certificate fails the whole
// call. The checks run in the order secret, certificates, parts, and the first breach picks the
// message.
Checked<TpmAttestation> tpm_attestation_certified(std::optional<Bytes> activation_secret,
                                                  std::vector<Bytes> ek_certificates, Bytes certify_info,
                                                  Bytes certify_signature, Bytes key_public) {
  if (activation_secret && activation_secret->size() != kTpmSecretSize) return kTpmSecretSizeWrong;
  if (ek_certificates.size() > kTpmMostCertificates) return kTpmCertificatesOutOfBounds;
  for (std::size_t i = 0; i < ek_certificates.size(); ++i) {
    if (!bounded(ek_certificates[i].size(), kTpmLargestCertificate)) return kTpmCertificatesOutOfBounds;
    // Compares with earlier entries only, so each pair is checked once; the count check above
    // keeps this to 28 comparisons for eight certificates.
    for (std::size_t j = 0; j < i; ++j) {
      if (ek_certificates[j] == ek_certificates[i]) return kTpmCertificatesOutOfBounds;
    }
  }
  // Pointers, because an initializer list of Bytes would copy all three parts.
  for (const Bytes* part : {&certify_info, &certify_signature, &key_public}) {
    if (!bounded(part->size(), kTpmLargestPart)) return kTpmPartsOutOfBounds;
  }
  TpmAttestation out;
  out.status = TpmAttestationStatus::certified;
  out.activation_secret = std::move(activation_secret);
  out.ek_certificates = std::move(ek_certificates);
  out.certify_info = std::move(certify_info);
  out.certify_signature = std::move(certify_signature);
  out.key_public = std::move(key_public);
  return out;
}

TpmAttestation tpm_attestation_of(TpmAttestationStatus status) {
  TpmAttestation out;
  out.status = status;
  return out;
}

std::vector<std::string> base64_encode_each(const std::vector<Bytes>& certificates) {
  std::vector<std::string> out;
  out.reserve(certificates.size());
  for (const Bytes& certificate : certificates) out.push_back(base64_encode_padded(certificate));
  return out;
}

}  // namespace mivo
