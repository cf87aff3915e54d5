/*
 * Answers the device information query by opening a short-lived TPM connection, asking for one
 * property and closing everything again. Nothing is kept between calls, so each call sees the TPM
 * as it is at that moment.
 */
#include "mivo/windows/tpm_tbs.h"

#include <tss2/tss2_esys.h>
#include <tss2/tss2_tctildr.h>

namespace mivo::windows {
namespace {

// "2.0" as the TPM reports its family indicator.
constexpr std::uint32_t kFamily20 = 0x322E3000;

}  // namespace

Checked<TpmDeviceInfo, NcryptStatus> TctiTbs::get_device_info() const {
  TSS2_TCTI_CONTEXT* tcti = nullptr;
  if (Tss2_TctiLdr_Initialize(tcti_.c_str(), &tcti) != TSS2_RC_SUCCESS) return kTbsTpmNotFound;
  ESYS_CONTEXT* esys = nullptr;
  if (Esys_Initialize(&esys, tcti, nullptr) != TSS2_RC_SUCCESS) {
    Tss2_TctiLdr_Finalize(&tcti);
    return kTbsTpmNotFound;
  }
  TPMI_YES_NO more = TPM2_NO;
  TPMS_CAPABILITY_DATA* data = nullptr;
  const TSS2_RC rc = Esys_GetCapability(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_TPM_PROPERTIES,
                                        TPM2_PT_FAMILY_INDICATOR, 1, &more, &data);
  // Stands for a failed query unless the branches below find an answer or a transport error.
  Checked<TpmDeviceInfo, NcryptStatus> out = kTbsInternalError;
  if (rc == TSS2_RC_SUCCESS && data != nullptr) {
    TpmDeviceInfo info;
    const TPML_TAGGED_TPM_PROPERTY& properties = data->data.tpmProperties;
    // A capability query returns properties from the requested tag onwards, so the tag is checked
    // before the value is used. The second bound keeps the index inside the fixed array whatever
    // count says.
    for (std::uint32_t i = 0; i < properties.count && i < TPM2_MAX_TPM_PROPERTIES; ++i) {
      if (properties.tpmProperty[i].property == TPM2_PT_FAMILY_INDICATOR) {
        info.tpm_version = properties.tpmProperty[i].value == kFamily20 ? 2 : 0;
      }
    }
    out = info;
  } else if ((rc & TSS2_RC_LAYER_MASK) == TSS2_TCTI_RC_LAYER) {
    out = kTbsTpmNotFound;  // the transport went away
  }
  // Reached on success and failure alike; the context goes before the TCTI it uses.
  Esys_Free(data);
  Esys_Finalize(&esys);
  Tss2_TctiLdr_Finalize(&tcti);
  return out;
}

}  // namespace mivo::windows
