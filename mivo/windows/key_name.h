// The installation key's name: "mivo.installation." and the first 18 bytes, in
// lower-case hexadecimal, of the SHA-256 of these fields joined by NUL bytes:
//   machine scope: "REFERRAL-KEY-V1", app key, environment name, data directory;
//   user scope:    "REFERRAL-KEY-V2", app key, environment name, data directory,
//                  machine GUID.
// The data directory goes through the platform's canonical form first, so every
// spelling of one folder names one key, and the service computes the same names
// when it deletes the keys. 54 characters in all.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mivo/core/checked.h"
#include "mivo/core/host/host_crypto.h"
#include "mivo/core/wire/enumerations.h"
#include "platform/keyname/installation_key.h"

namespace norvale::platform {
class SystemFacts;
}

namespace mivo::windows {

inline constexpr std::string_view kInstallationKeyPrefix = norvale::platform::kInstallationKeyPrefix;
inline constexpr std::string_view kAttestationKeySuffix = ".attestation";
inline constexpr std::size_t kInstallationKeyNameLength = 54;

enum class KeyNameFailure : std::uint8_t {
  path_not_unicode,         // status 1: "data directory path is not Unicode"
  app_key_invalid,          // status 1: "public app key is invalid"
  machine_guid_unreadable,  // status 9
};

// The machine GUID as stored, absent when it cannot be read.
using MachineGuidSource = std::function<std::optional<std::string>()>;

// "DEVELOPMENT", "STAGING" or "PRODUCTION".
std::string_view key_environment_name(SdkEnvironment environment);

Checked<std::string, KeyNameFailure> key_derive_installation_key_name(const HostCrypto& crypto,
                                                                      std::string_view app_key,
                                                                      SdkEnvironment environment,
                                                                      std::string_view data_directory,
                                                                      bool machine_scope,
                                                                      const MachineGuidSource& machine_guid);

// The rules a registry text value read into a 128-byte buffer keeps: at most
// 63 characters, cut at the first NUL, trimmed of white space at both ends, not
// empty. Absent when `raw` breaks them.
std::optional<std::string> machine_guid_from_text(std::string_view raw);

// The machine GUID's source on this machine: the systemd machine identity
// ("/etc/machine-id" unless told otherwise) under the rules above.
MachineGuidSource machine_id_file_source(std::string path = "/etc/machine-id");

// The machine GUID through the one local-machine reader: the value
// "MachineGuid" of HKLM\SOFTWARE\Microsoft\Cryptography, from the registry
// stand-in when it holds one, else from the Linux sources (/etc/machine-id),
// under the rules above.
MachineGuidSource local_machine_guid_source(std::shared_ptr<norvale::platform::SystemFacts> facts);
// The machine's own: the registry stand-in under the platform root, then Linux.
MachineGuidSource machine_guid_source();

}  // namespace mivo::windows
