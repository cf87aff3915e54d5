// What tests need to check the TPM provider's blobs the way a back end would:
// the identity binding's parts, TPM names, RSASSA-SHA256 checks with OpenSSL,
// and an activation blob made by the simulator's own TPM2_MakeCredential over
// the EK public part alone (LoadExternal).
#pragma once

#include <tss2/tss2_tpm2_types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mivo::testing {

using TpmBytes = std::vector<std::uint8_t>;

// TPM2B_PUBLIC ‖ TPM2B_CREATION_DATA ‖ TPM2B_ATTEST ‖ TPMT_SIGNATURE.
struct IdentityBinding {
  TPM2B_PUBLIC pub{};
  TPM2B_CREATION_DATA creation{};
  TPM2B_ATTEST attest{};
  TPMT_SIGNATURE signature{};
};
std::optional<IdentityBinding> split_identity_binding(const TpmBytes& binding);

// The SHA-256 name of a public area: 0x000B ‖ SHA-256(TPMT_PUBLIC).
TPM2B_NAME tpm_name_of(const TPM2B_PUBLIC& pub);

// OpenSSL's verdict on an RSASSA-SHA256 signature under an RSA public area.
bool rsassa_sha256_verifies(const TPM2B_PUBLIC& pub, const std::uint8_t* data, std::size_t size,
                            const TPMT_SIGNATURE& signature);

// TPM2B_ID_OBJECT ‖ TPM2B_ENCRYPTED_SECRET protecting `secret` for the object
// named `name` under the EK (its marshalled TPM2B_PUBLIC), made by the
// simulator at `tcti`; empty on failure. The connection is closed on return.
TpmBytes swtpm_make_credential(const std::string& tcti, const TpmBytes& ek_public, const TPM2B_NAME& name,
                               const TpmBytes& secret);

}  // namespace mivo::testing
