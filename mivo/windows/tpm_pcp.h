// The Platform Crypto Provider's facts on this machine, over tpm2-tss ESAPI,
// as the attestor's PCP port:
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
// NV reads go in chunks of TPM_PT_NV_BUFFER_MAX. Like the key provider, the
// connection is opened for one operation and closed after it.
// Attestation keys, platform handles and command submission are not offered
// here: they answer NTE_NOT_SUPPORTED.
#pragma once

#include <string>

#include "mivo/windows/tpm_attestor.h"
#include "mivo/windows/tpm_tbs.h"

namespace mivo::windows {

struct TpmPcpOptions {
  std::string tcti = std::string(kDefaultTcti);
  std::string store;  // the provider's certificate store folder
};

class TpmPcp final : public PcpPort {
 public:
  explicit TpmPcp(TpmPcpOptions options) : options_(std::move(options)) {}
  Checked<std::unique_ptr<PcpProvider>, NcryptStatus> open_provider() const override;

 private:
  TpmPcpOptions options_;
};

}  // namespace mivo::windows
