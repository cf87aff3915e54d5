// The back end's side of the TPM evidence, for tests and the back-end fixture:
// it reads the EK public part and the attestation key's identity binding
// (TPM2B_PUBLIC ‖ TPM2B_CREATION_DATA ‖ TPM2B_ATTEST ‖ TPMT_SIGNATURE), makes
// activation blobs in software (TPM 2.0 credential protection: a random seed
// OAEP-encrypted to the EK under the label "IDENTITY", KDFa with "STORAGE" and
// "INTEGRITY", AES-128-CFB and an HMAC over the AK's name; the blob is
// TPM2B_ID_OBJECT ‖ TPM2B_ENCRYPTED_SECRET), remembers each challenge's secret
// and verifies attestations. Written on OpenSSL and libtss2-mu from the TPM
// 2.0 library's definitions, apart from this product's own TPM code.
#pragma once

#include <tss2/tss2_tpm2_types.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace norvale::testing {

using TpmBlob = std::vector<std::uint8_t>;

// nameAlg ‖ SHA-256 of the marshalled public area (SHA-256 names only);
// empty when the area does not marshal.
TpmBlob tpm_object_name(const TPM2B_PUBLIC& pub);

// OpenSSL's verdict on an RSASSA-SHA256 signature under an RSA public area.
bool rsassa_sha256_verifies(const TPM2B_PUBLIC& pub, const std::uint8_t* data, std::size_t size,
                            const TPMT_SIGNATURE& signature);

// The parts of a certified attestation.
struct TpmAttestationParts {
  std::optional<TpmBlob> activation_secret;
  std::vector<TpmBlob> ek_certificates;  // DER
  TpmBlob certify_info;
  TpmBlob certify_signature;
  TpmBlob key_public;
};

class TpmVerifier {
 public:
  // Empty when the binding is sound: the AK is a restricted RSA signing key
  // and the binding's creation certification verifies under it and names it.
  // Otherwise the reason.
  static std::string check_binding(const TpmBlob& binding);

  // The AK's name (nameAlg ‖ digest of its public area) from a binding.
  static std::optional<TpmBlob> ak_name(const TpmBlob& binding);

  // An activation blob that releases a fresh 32-byte secret to the AK of
  // `binding` in the TPM of `ek_public`; the secret is kept for `challenge`.
  // None when either input does not read or the binding is unsound.
  std::optional<TpmBlob> make_activation(const std::string& challenge, const TpmBlob& ek_public,
                                         const TpmBlob& binding);
  // The same for a given secret (a test's own).
  static std::optional<TpmBlob> make_credential(const TpmBlob& ek_public, const TpmBlob& name, const TpmBlob& secret);

  // Empty when the attestation of `challenge` holds: the remembered secret
  // (when one was made), certify_info certifying key_public over the
  // statement, its signature under the binding's AK, and key_public's point
  // equal to the installation's (x ‖ y). Otherwise the reason.
  std::string verify(const std::string& challenge, const TpmBlob& binding, const TpmAttestationParts& attestation,
                     const std::array<std::uint8_t, 32>& statement,
                     const std::array<std::uint8_t, 64>& installation_point) const;

  // Empty when `certificate` chains to the CA in `ca_pem_path` and carries
  // the modulus of `ek_public`; otherwise the reason.
  static std::string check_ek_certificate(const TpmBlob& certificate, const std::string& ca_pem_path,
                                          const TpmBlob& ek_public);

 private:
  std::map<std::string, TpmBlob> secrets_;
};

}  // namespace norvale::testing
