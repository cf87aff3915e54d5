// Removal of the attribution library's machine keys at uninstall. The keys are
// persisted by the key storage providers and outlive the service's files, so
// for every (app key, environment) recorded in "attribution.json" the names the
// library gave its keys are computed again and deleted from both providers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mivo/windows/key_storage.h"

namespace norvale::attribution {

// NCryptOpenKey's flags for a machine key, silently: NCRYPT_MACHINE_KEY_FLAG | NCRYPT_SILENT_FLAG.
inline constexpr std::uint32_t kMachineKeyOpenFlags = 0x60;
// NCryptDeleteKey's flags: NCRYPT_SILENT_FLAG.
inline constexpr std::uint32_t kMachineKeyDeleteFlags = 0x40;

// The machine key name for one recorded key and the library's data folder (any
// spelling; it is canonicalised as the library does).
std::string machineKeyName(std::string_view app_key, std::string_view environment, std::string_view data_folder);

// Deletes one key by name: an absent key (NTE_BAD_KEYSET) is success; else
// "open <name>: 0x%08X" or "delete <name>: 0x%08X".
Error deleteMachineKey(::mivo::windows::KspProvider& provider, const std::string& name);

// For each recorded key of "attribution.json" in `state_dir`: the key and its
// ".attestation" key, in the Platform Crypto Provider, then the Software Key
// Storage Provider. An unreadable state counts as no keys; a provider that does
// not open is skipped. The result joins every failure, in order, one per line,
// each as "<provider name>: <failure>".
Error DeleteMachineKeys(const std::string& state_dir, const std::string& data_folder,
                        const ::mivo::windows::KeyStorage& storage);

// The same over the providers the library uses for machine keys on this
// machine: the TPM provider (default TPM connection) and the software provider,
// in the library's key folder.
Error DeleteMachineKeys(const std::string& state_dir, const std::string& data_folder);

}  // namespace norvale::attribution
