// The TPM work of one paid-evidence round over the host's attestor: the
// preparation before the challenge (presence, privilege, residency, the EK
// public part and the attestation key with its identity binding), and after
// it the attestation: credential activation, ReadPublic and Certify of the
// installation key through the platform key, and the EK certificates. Every
// failure names its stage and a code (the host's status or the TPM's response
// code; 0 where neither exists).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mivo/core/bytes.h"
#include "mivo/core/checked.h"
#include "mivo/core/host/host_crypto.h"
#include "mivo/core/host/host_platform.h"
#include "mivo/core/wire/enumerations.h"
#include "mivo/core/wire/paid/exchange_documents.h"

namespace mivo {

enum class TpmAttestationStatus : std::uint8_t {
  certified, unsupported, unprivileged, software_key, tpm_error, local_test
};
std::string_view tpm_attestation_status_text(TpmAttestationStatus status);

inline constexpr std::size_t kTpmMostCertificates = 8;
inline constexpr std::size_t kTpmLargestCertificate = 8192;
inline constexpr std::size_t kTpmLargestEkPublic = 1024;
inline constexpr std::size_t kTpmLargestBinding = 2048;
inline constexpr std::size_t kTpmSecretSize = 32;

struct TpmAttestation {
  TpmAttestationStatus status = TpmAttestationStatus::unsupported;
  std::optional<Bytes> activation_secret;
  std::vector<Bytes> ek_certificates;
  std::optional<Bytes> certify_info;
  std::optional<Bytes> certify_signature;
  std::optional<Bytes> key_public;
  std::optional<std::string> local_test;
  friend bool operator==(const TpmAttestation&, const TpmAttestation&) = default;
};

// A failure of the TPM work; `activation` marks one of the activation stage,
// after which the stored binding is void.
struct TpmEvidenceFailure {
  TpmStage stage = TpmStage::presence;
  std::uint32_t code = 0;
  bool activation = false;
  TpmFailure failure() const { return TpmFailure{stage, code}; }
  friend bool operator==(const TpmEvidenceFailure&, const TpmEvidenceFailure&) = default;
};

struct TpmActivationRequest {
  Bytes ek_public;      // 1 to 1,024 bytes
  Bytes ak_id_binding;  // 1 to 2,048 bytes
  friend bool operator==(const TpmActivationRequest&, const TpmActivationRequest&) = default;
};

struct TpmReady {
  TpmActivationRequest request;
  std::optional<Bytes> new_binding;  // when the AK was created in this round
  friend bool operator==(const TpmReady&, const TpmReady&) = default;
};

// ek_public, then the stored binding's AK when there is one, else (or when it
// is gone) a new AK. Failures at ek_public, ak_lookup or ak_create.
Checked<TpmReady, TpmEvidenceFailure> tpm_prepare_attestation_key(const TpmAttestor& attestor,
                                                                 const std::optional<Bytes>& stored_binding);

// The preparation of a round: a local test variant (no TPM call at all), a
// status that says why no TPM is used, a failure, or ready.
using TpmPreparation = std::variant<LocalTestTpm, TpmAttestationStatus, TpmEvidenceFailure, TpmReady>;
TpmPreparation tpm_prepare(std::optional<LocalTestTpm> local_test, const TpmAttestor& attestor,
                           const std::optional<Bytes>& stored_binding);

// Activation (with a blob), ReadPublic and Certify through the platform key
// (released on every path before this returns), then the EK certificates.
Checked<TpmAttestation, TpmEvidenceFailure> assemble_tpm_evidence(const TpmAttestor& attestor,
                                                                  std::optional<ByteView> activation_blob,
                                                                  const Sha256Digest& statement_hash);

inline constexpr Failure kTpmSecretSizeWrong{"TPM activation secret must be 32 bytes"};
inline constexpr Failure kTpmCertificatesOutOfBounds{"EK certificates exceed their bounds"};
inline constexpr Failure kTpmPartsOutOfBounds{"TPM statement parts exceed their bounds"};

Checked<TpmAttestation> tpm_attestation_certified(std::optional<Bytes> activation_secret,
                                                  std::vector<Bytes> ek_certificates, Bytes certify_info,
                                                  Bytes certify_signature, Bytes key_public);

// The attestation of a status without TPM parts.
TpmAttestation tpm_attestation_of(TpmAttestationStatus status);

// Standard padded base64 of each, in order.
std::vector<std::string> base64_encode_each(const std::vector<Bytes>& certificates);

}  // namespace mivo
