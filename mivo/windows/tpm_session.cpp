/*
 * Holds one TPM connection and turns stored key blobs into loaded handles, beside a codec that
 * moves the same blobs to and from bytes. A load first asks for the storage root key, which is
 * created on the first request and reused from then on, and then loads the blob under that parent.
 * The constructor reports no failure: a connection that did not open leaves the ESAPI context
 * null, and the request for the root key answers with an error.
 */
#include "mivo/windows/tpm_session.h"

#include <tss2/tss2_mu.h>
#include <tss2/tss2_tctildr.h>

#include <algorithm>
#include <array>

namespace mivo::windows {
namespace {

constexpr std::array<std::uint8_t, 4> kInstallationKeyMagic = {'M', 'V', 'T', '1'};

// The TPM derives the primary key from the owner seed and this template, so changing a field, even
// the two sizes of 32, yields another parent under which existing blobs no longer load.
TPM2B_PUBLIC srk_template() {
  TPM2B_PUBLIC out{};
  TPMT_PUBLIC& p = out.publicArea;
  p.type = TPM2_ALG_ECC;
  p.nameAlg = TPM2_ALG_SHA256;
  p.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                       TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA | TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;
  p.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_AES;
  p.parameters.eccDetail.symmetric.keyBits.aes = 128;
  p.parameters.eccDetail.symmetric.mode.aes = TPM2_ALG_CFB;
  p.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL;
  p.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
  p.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
  p.unique.ecc.x.size = 32;
  p.unique.ecc.y.size = 32;
  return out;
}

}  // namespace

std::optional<Bytes> encode_installation_key_file(const TpmKeyBlob& blob) {
  Bytes out(kInstallationKeyMagic.begin(), kInstallationKeyMagic.end());
  // The in-memory struct sizes give the marshaller room to work in; each call advances offset, and
  // the last resize trims the slack.
  out.resize(kInstallationKeyMagic.size() + sizeof(TPM2B_PUBLIC) + sizeof(TPM2B_PRIVATE));
  std::size_t offset = kInstallationKeyMagic.size();
  if (Tss2_MU_TPM2B_PUBLIC_Marshal(&blob.pub, out.data(), out.size(), &offset) != TSS2_RC_SUCCESS ||
      Tss2_MU_TPM2B_PRIVATE_Marshal(&blob.priv, out.data(), out.size(), &offset) != TSS2_RC_SUCCESS) {
    return std::nullopt;
  }
  out.resize(offset);
  return out;
}

std::optional<TpmKeyBlob> decode_installation_key_file(ByteView in) {
  if (in.size() < kInstallationKeyMagic.size() ||
      !std::equal(kInstallationKeyMagic.begin(), kInstallationKeyMagic.end(), in.begin())) {
    return std::nullopt;
  }
  TpmKeyBlob blob;
  std::size_t offset = kInstallationKeyMagic.size();
  // Offset must land exactly on the end, so a file with trailing bytes is rejected like a
  // truncated one.
  if (Tss2_MU_TPM2B_PUBLIC_Unmarshal(in.data(), in.size(), &offset, &blob.pub) != TSS2_RC_SUCCESS ||
      Tss2_MU_TPM2B_PRIVATE_Unmarshal(in.data(), in.size(), &offset, &blob.priv) != TSS2_RC_SUCCESS ||
      offset != in.size()) {
    return std::nullopt;
  }
  const TPMT_PUBLIC& p = blob.pub.publicArea;
  // The sign attribute tells this key from a storage key: the SRK template, which lacks it, would
  // be turned away here. Coordinates may be shorter than 32 bytes but not longer.
  if (p.type != TPM2_ALG_ECC || p.parameters.eccDetail.curveID != TPM2_ECC_NIST_P256 ||
      (p.objectAttributes & TPMA_OBJECT_SIGN_ENCRYPT) == 0 || p.unique.ecc.x.size > 32 ||
      p.unique.ecc.y.size > 32) {
    return std::nullopt;
  }
  return blob;
}

bool tpm_refused_as_foreign(TSS2_RC rc) {
  // The TPM's own layer is zero, so ESAPI and TCTI errors fail the first test whatever their low
  // bits. TPM2_RC_INTEGRITY (0x09F) has the format bit 0x080 and gives true; TPM2_RC_LOCKOUT
  // (0x921) lacks it and gives false.
  return (rc & TSS2_RC_LAYER_MASK) == TSS2_TPM_RC_LAYER && (rc & TPM2_RC_FMT1) != 0;
}

TpmSession::TpmSession(const std::string& tcti) {
  if (Tss2_TctiLdr_Initialize(tcti.c_str(), &tcti_) != TSS2_RC_SUCCESS) {
    tcti_ = nullptr;
    return;
  }
  if (Esys_Initialize(&esys_, tcti_, nullptr) != TSS2_RC_SUCCESS) esys_ = nullptr;
}

TpmSession::~TpmSession() {
  // The order matters: flushing needs the ESAPI context, and that context talks through the TCTI
  // until it is finalized.
  flush_srk();
  if (esys_ != nullptr) Esys_Finalize(&esys_);
  if (tcti_ != nullptr) Tss2_TctiLdr_Finalize(&tcti_);
}

TSS2_RC TpmSession::srk(ESYS_TR& out) {
  if (esys_ == nullptr) return TSS2_TCTI_RC_IO_ERROR;
  if (srk_ == ESYS_TR_NONE) {
    const TPM2B_SENSITIVE_CREATE sensitive{};
    const TPM2B_PUBLIC in_public = srk_template();
    const TPM2B_DATA outside{};
    const TPML_PCR_SELECTION pcrs{};
    const TSS2_RC rc = Esys_CreatePrimary(esys_, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                                          &sensitive, &in_public, &outside, &pcrs, &srk_, nullptr, nullptr, nullptr,
                                          nullptr);
    if (rc != TSS2_RC_SUCCESS) {
      // Back to none, so the next call tries the creation again.
      srk_ = ESYS_TR_NONE;
      return rc;
    }
  }
  out = srk_;
  return TSS2_RC_SUCCESS;
}

void TpmSession::flush_srk() {
  if (srk_ != ESYS_TR_NONE && esys_ != nullptr) Esys_FlushContext(esys_, srk_);
  // Forgotten whatever the flush returned; the next srk() call creates the key anew.
  srk_ = ESYS_TR_NONE;
}

NcryptStatus TpmSession::load(const TpmKeyBlob& blob, ESYS_TR& handle) {
  ESYS_TR parent = ESYS_TR_NONE;
  // A missing parent says nothing about the blob, so it never reads as a bad keyset.
  if (srk(parent) != TSS2_RC_SUCCESS) return kNteFail;
  const TSS2_RC rc =
      Esys_Load(esys_, parent, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &blob.priv, &blob.pub, &handle);
  if (rc != TSS2_RC_SUCCESS) return tpm_refused_as_foreign(rc) ? kNteBadKeyset : kNteFail;
  return 0;
}

}  // namespace mivo::windows
