// What the TPM key provider and the Platform Crypto Provider share over
// tpm2-tss ESAPI: one connection with its storage root key, the installation
// key's file layout and the classing of TPM answers.
//
// The storage root key is made from the standard ECC SRK template (restricted
// decryption key, AES-128-CFB, NIST P-256, zero-filled unique) when first
// needed and flushed with the session or on request; the same template gives
// the same key for as long as the owner seed stands.
#pragma once

#include <tss2/tss2_esys.h>

#include <optional>
#include <string>

#include "mivo/windows/key_storage.h"

namespace mivo::windows {

// An object's public and wrapped private part, as the TPM gave them.
struct TpmKeyBlob {
  TPM2B_PUBLIC pub{};
  TPM2B_PRIVATE priv{};
};

// The installation key's file: "MVT1" ‖ TPM2B_PUBLIC ‖ TPM2B_PRIVATE.
std::optional<Bytes> encode_installation_key_file(const TpmKeyBlob& blob);
// The file's blob, when it is whole and holds a P-256 ECDSA signing key.
std::optional<TpmKeyBlob> decode_installation_key_file(ByteView in);

// A TPM answer about the object itself (a format-one error names a parameter,
// handle or session) rather than about the transport or the TPM's state.
bool tpm_refused_as_foreign(TSS2_RC rc);

// One connection to the TPM. Not thread-safe: its owner serialises use.
class TpmSession {
 public:
  explicit TpmSession(const std::string& tcti);
  ~TpmSession();
  TpmSession(const TpmSession&) = delete;
  TpmSession& operator=(const TpmSession&) = delete;

  // Null when the TCTI is absent or refused.
  ESYS_CONTEXT* esys() const { return esys_; }
  TSS2_TCTI_CONTEXT* tcti() const { return tcti_; }

  // The storage root key, made once and kept until flushed.
  TSS2_RC srk(ESYS_TR& out);
  void flush_srk();

  // Loads `blob` under the SRK into `handle`: 0, NTE_BAD_KEYSET when the TPM
  // refuses the blob as not its own, NTE_FAIL otherwise. The caller flushes
  // the handle.
  NcryptStatus load(const TpmKeyBlob& blob, ESYS_TR& handle);

 private:
  TSS2_TCTI_CONTEXT* tcti_ = nullptr;
  ESYS_CONTEXT* esys_ = nullptr;
  ESYS_TR srk_ = ESYS_TR_NONE;
};

}  // namespace mivo::windows
