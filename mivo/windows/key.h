// The installation key over the key-storage and TBS ports: the TPM provider
// first where a TPM 2.0 is present, else the software provider; every opened
// or created key is verified (algorithm, software export policy and usage,
// machine-scope owner and access list, the public blob and its point) before it
// is used, and a key that fails is reported as not found so the caller makes a
// new one. Signatures are 64-byte r||s checked for range and returned as made.
#pragma once

#include <memory>
#include <string>

#include "mivo/core/host/host_crypto.h"
#include "mivo/core/host/installation_key.h"
#include "mivo/windows/key_storage.h"

namespace mivo::windows {

class WindowsKeyProvider final : public KeyProvider {
 public:
  WindowsKeyProvider(std::string key_name, bool machine_scope, std::shared_ptr<const KeyStorage> storage,
                     std::shared_ptr<const TbsPort> tbs, std::shared_ptr<const HostCrypto> crypto);

  Checked<OpenedInstallationKey, KeyError> open_key() const override;
  Checked<OpenedInstallationKey, KeyError> create_key() const override;
  Checked<void, KeyError> delete_key() const override;

  const std::string& key_name() const { return key_name_; }

 private:
  enum class Reading : std::uint8_t { open, create, remove };
  bool tpm_first(Reading reading) const;
  Checked<OpenedInstallationKey, KeyError> open_in(std::string_view provider) const;
  Checked<OpenedInstallationKey, KeyError> create_in(std::string_view provider) const;
  Checked<void, KeyError> delete_everywhere() const;
  std::uint32_t scope_flags() const;

  std::string key_name_;
  bool machine_scope_;
  std::shared_ptr<const KeyStorage> storage_;
  std::shared_ptr<const TbsPort> tbs_;
  std::shared_ptr<const HostCrypto> crypto_;
};

}  // namespace mivo::windows
