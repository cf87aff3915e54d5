// TPM Base Services' device information on this machine, over tpm2-tss: the
// TPM is reached through a TCTI whose text is a platform setting (by default
// the kernel's resource manager, "device:/dev/tpmrm0"; tests hand in their
// swtpm). A TCTI that is absent or refuses the connection reads as
// TBS_E_TPM_NOT_FOUND; a TPM whose family indicator is "2.0" is version 2.
#pragma once

#include <string>

#include "mivo/windows/key_storage.h"

namespace mivo::windows {

inline constexpr std::string_view kDefaultTcti = "device:/dev/tpmrm0";
// TBS_E_INTERNAL_ERROR: the TPM answered, but not to the capability query.
inline constexpr NcryptStatus kTbsInternalError = 0x80284001;

class TctiTbs final : public TbsPort {
 public:
  explicit TctiTbs(std::string tcti = std::string(kDefaultTcti)) : tcti_(std::move(tcti)) {}
  Checked<TpmDeviceInfo, NcryptStatus> get_device_info() const override;

 private:
  std::string tcti_;
};

}  // namespace mivo::windows
