// The Platform Crypto Provider on this machine, over tpm2-tss ESAPI, as the
// attestor's PCP port. One connection per open provider, under the
// provider's lock (ESYS is not thread-safe, and a simulator without a resource
// manager serves one connection at a time).
//
// Provider properties:
//   "PCP_TPM_MANUFACTURER_ID"  TPM_PT_MANUFACTURER, 4 bytes little-endian
//   "PCP_EKPUB"                the EK made by CreatePrimary in the endorsement
//                              hierarchy from the standard RSA-2048 template,
//                              as its marshalled TPM2B_PUBLIC (flushed again)
//   "PCP_RSA_EKNVCERT"         NV index 0x01C00002
//   "PCP_EKNVCERT"             NV index 0x01C0000A
//   "PCP_EKCERT", "PCP_INTERMEDIATE_CA_EKCERT"
//                              "EKCERT" and "INTERMEDIATE_CA_EKCERT" in the
//                              provider's store folder: a file is one DER
//                              certificate, a folder a certificate store (an
//                              8-byte handle; its files read in name order)
//   "PCP_PLATFORMHANDLE"       8 bytes naming this provider's connection;
//                              `submit_command` sends raw command bytes on it
//                              (Tss2_Tcti_Transmit/Receive on the same TCTI,
//                              since handles belong to the connection)
// NV reads go in chunks of TPM_PT_NV_BUFFER_MAX.
//
// Keys live in the TPM key provider's folder:
//   "<name>"              the installation key, as the TPM key provider wrote it
//   "<name>.attestation"  the attestation key: "MVA1" ‖ TPM2B_PUBLIC ‖
//                         TPM2B_PRIVATE ‖ its identity binding (below)
// The attestation key is a restricted RSA-2048 RSASSA-SHA256 signing key under
// the SRK with an empty auth value used by password (userWithAuth); creating
// it replaces any earlier one. Key properties:
//   "PCP_TPM12_IDBINDING"    TPM2B_PUBLIC ‖ TPM2B_CREATION_DATA ‖ TPM2B_ATTEST ‖
//                            TPMT_SIGNATURE, from TPM2_CertifyCreation by the
//                            attestation key over its own creation
//   "PCP_TPM12_IDACTIVATION" written: TPM2B_ID_OBJECT ‖ TPM2B_ENCRYPTED_SECRET,
//                            which TPM2_ActivateCredential opens with the
//                            attestation key (password) and the EK
//                            (PolicySecret of the endorsement hierarchy);
//                            read: the recovered secret. A TPM refusal is
//                            reported as the TPM's own response code.
//   "PCP_PLATFORMHANDLE"     the key's TPM handle, 4 bytes little-endian; the
//                            key is loaded then and stays loaded while the
//                            provider is open (the SRK is flushed again)
#pragma once

#include <string>

#include "mivo/windows/folder_security.h"
#include "mivo/windows/tpm_attestor.h"
#include "mivo/windows/tpm_tbs.h"

namespace mivo::windows {

struct TpmPcpOptions {
  std::string tcti = std::string(kDefaultTcti);
  std::string store;   // the provider's certificate store folder
  std::string folder;  // the TPM key provider's folder; empty: no keys
};

class TpmPcp final : public PcpPort {
 public:
  explicit TpmPcp(TpmPcpOptions options) : options_(std::move(options)) {}
  Checked<std::unique_ptr<PcpProvider>, NcryptStatus> open_provider() const override;

 private:
  TpmPcpOptions options_;
};

}  // namespace mivo::windows
