// Removal of the library's machine keys (see machine_keys.h).
#include "internal/attribution/machine_keys.h"

#include <cstdlib>

#include "base/format.h"
#include "internal/attribution/library_host.h"
#include "mivo/windows/key_name.h"
#include "mivo/windows/software_key_storage.h"
#include "mivo/windows/tpm_key_storage.h"
#include "platform/keyname/installation_key.h"

namespace norvale::attribution {

namespace kw = ::mivo::windows;

std::string machineKeyName(std::string_view app_key, std::string_view environment, std::string_view data_folder) {
  return platform::InstallationKeyName(app_key, environment, platform::CanonicalDataDirectory(data_folder));
}

Error deleteMachineKey(kw::KspProvider& provider, const std::string& name) {
  auto key = provider.open_key(name, kMachineKeyOpenFlags);
  if (!key.ok()) {
    if (key.failure() == kw::kNteBadKeyset) return {};
    return Errorf("open {}: 0x{:08X}", name, key.failure());
  }
  // The delete releases the handle; on failure the destructor frees it.
  auto deleted = (*key)->delete_key(kMachineKeyDeleteFlags);
  if (!deleted.ok()) return Errorf("delete {}: 0x{:08X}", name, deleted.failure());
  return {};
}

Error DeleteMachineKeys(const std::string& state_dir, const std::string& data_folder, const kw::KeyStorage& storage) {
  auto state = LoadState(state_dir);
  if (!state.ok() || state->keys.empty()) return {};
  std::vector<std::string> names;
  for (const KeyRecord& k : state->keys) {
    std::string name = machineKeyName(k.appKey, k.environment, data_folder);
    names.push_back(name);
    names.push_back(name + std::string(kw::kAttestationKeySuffix));
  }
  std::vector<Error> failures;
  for (std::string_view provider_name : {kw::kPlatformProviderName, kw::kSoftwareProviderName}) {
    auto provider = storage.open_provider(provider_name);
    if (!provider.ok()) continue;
    for (const std::string& name : names) {
      if (Error err = deleteMachineKey(**provider, name)) failures.push_back(Errorf("{}: {}", provider_name, err));
    }
  }
  return Join(std::move(failures));
}

Error DeleteMachineKeys(const std::string& state_dir, const std::string& data_folder) {
  // A machine without a TPM skips that provider silently: unless the caller
  // chose a log level, the TPM software stack must not print its failure to
  // open the device on standard error.
  ::setenv("TSS2_LOG", "all+NONE", 0);
  const std::string folder = kw::software_key_folder(true).value_or("");
  std::vector<std::shared_ptr<const kw::KeyStorage>> storages;
  storages.push_back(std::make_shared<kw::TpmKeyStorage>(kw::TpmKeyStorageOptions{.folder = folder + "/tpm"}));
  storages.push_back(std::make_shared<kw::SoftwareKeyStorage>(
      kw::SoftwareKeyStorageOptions{.folder = folder, .sealer = kw::machine_key_sealer()}));
  return DeleteMachineKeys(state_dir, data_folder, kw::CombinedKeyStorage(std::move(storages)));
}

}  // namespace norvale::attribution
