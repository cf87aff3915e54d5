/*
 * Takes apart, checks and produces TPM structures in their marshalled form. Names and signature
 * checks are passed on to shared helpers, while the credential blob comes from a short-lived ESYS
 * session with a simulator: load the public key, make the credential, marshal both results, then
 * release everything in reverse order.
 */
#include "mivo/testing/swtpm/tpm_credentials.h"

#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_tctildr.h>

#include <cstring>

#include "testing/tpm/tpm_verifier.h"

namespace mivo::testing {

std::optional<IdentityBinding> split_identity_binding(const TpmBytes& in) {
  IdentityBinding b;
  // Each unmarshal call moves the offset past the part it read, so the calls must follow the order
  // of the parts in the blob. Bytes left over after the signature make the whole input invalid.
  std::size_t offset = 0;
  if (Tss2_MU_TPM2B_PUBLIC_Unmarshal(in.data(), in.size(), &offset, &b.pub) != TSS2_RC_SUCCESS ||
      Tss2_MU_TPM2B_CREATION_DATA_Unmarshal(in.data(), in.size(), &offset, &b.creation) != TSS2_RC_SUCCESS ||
      Tss2_MU_TPM2B_ATTEST_Unmarshal(in.data(), in.size(), &offset, &b.attest) != TSS2_RC_SUCCESS ||
      Tss2_MU_TPMT_SIGNATURE_Unmarshal(in.data(), in.size(), &offset, &b.signature) != TSS2_RC_SUCCESS ||
      offset != in.size()) {
    return std::nullopt;
  }
  return b;
}

TPM2B_NAME tpm_name_of(const TPM2B_PUBLIC& pub) {
  const norvale::testing::TpmBlob bytes = norvale::testing::tpm_object_name(pub);
  TPM2B_NAME name{};
  name.size = static_cast<std::uint16_t>(bytes.size());
  std::memcpy(name.name, bytes.data(), bytes.size());
  return name;
}

bool rsassa_sha256_verifies(const TPM2B_PUBLIC& pub, const std::uint8_t* data, std::size_t size,
                            const TPMT_SIGNATURE& sig) {
  return norvale::testing::rsassa_sha256_verifies(pub, data, size, sig);
}

TpmBytes swtpm_make_credential(const std::string& tcti_text, const TpmBytes& ek_public, const TPM2B_NAME& name,
                               const TpmBytes& secret) {
  TPM2B_PUBLIC ek{};
  std::size_t offset = 0;
  TPM2B_DIGEST credential{};
  if (Tss2_MU_TPM2B_PUBLIC_Unmarshal(ek_public.data(), ek_public.size(), &offset, &ek) != TSS2_RC_SUCCESS ||
      secret.size() > sizeof credential.buffer) {
    return {};
  }
  credential.size = static_cast<std::uint16_t>(secret.size());
  std::memcpy(credential.buffer, secret.data(), secret.size());
  TSS2_TCTI_CONTEXT* tcti = nullptr;
  if (Tss2_TctiLdr_Initialize(tcti_text.c_str(), &tcti) != TSS2_RC_SUCCESS) return {};
  ESYS_CONTEXT* esys = nullptr;
  TpmBytes out;
  if (Esys_Initialize(&esys, tcti, nullptr) == TSS2_RC_SUCCESS) {
    ESYS_TR handle = ESYS_TR_NONE;
    TPM2B_ID_OBJECT* blob = nullptr;
    TPM2B_ENCRYPTED_SECRET* seed = nullptr;
    // Only the public area is given, with no sensitive part and under the null hierarchy, since
    // making a credential needs no private key.
    if (Esys_LoadExternal(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, nullptr, &ek, ESYS_TR_RH_NULL, &handle) ==
        TSS2_RC_SUCCESS) {
      if (Esys_MakeCredential(esys, handle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &credential, &name, &blob,
                              &seed) == TSS2_RC_SUCCESS) {
        // The struct sizes are an upper bound for the marshalled forms, which leave out unused
        // buffer space. The final offset gives the real length.
        out.resize(sizeof(TPM2B_ID_OBJECT) + sizeof(TPM2B_ENCRYPTED_SECRET));
        offset = 0;
        if (Tss2_MU_TPM2B_ID_OBJECT_Marshal(blob, out.data(), out.size(), &offset) == TSS2_RC_SUCCESS &&
            Tss2_MU_TPM2B_ENCRYPTED_SECRET_Marshal(seed, out.data(), out.size(), &offset) == TSS2_RC_SUCCESS) {
          out.resize(offset);
        } else {
          out.clear();
        }
      }
      // Done whether or not the credential was made, so the loaded key does not stay behind in the
      // simulator.
      Esys_FlushContext(esys, handle);
    }
    Esys_Free(blob);
    Esys_Free(seed);
    Esys_Finalize(&esys);
  }
  // Comes after Esys_Finalize, because the ESYS context uses this connection and does not close
  // one that its caller supplied.
  Tss2_TctiLdr_Finalize(&tcti);
  return out;
}

}  // namespace mivo::testing
