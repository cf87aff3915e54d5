// The names of the attribution library's persisted installation keys, shared by
// the library (which creates the keys) and the service (which deletes them at
// uninstall), so both sides always compute the same text from the same folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace norvale::platform {

inline constexpr std::string_view kInstallationKeyPrefix = "mivo.installation.";

// The data folder as the key name hashes it. The text is first normalised
// lexically (repeated and trailing separators and "." components dropped); while
// the folder exists its real path is taken (the library refuses a folder whose
// real path differs, so this is the text it used); when the folder is gone the
// lexical form stands. Relative or ".."-bearing texts, which the library never
// accepts, only get the lexical clean-up.
std::string CanonicalDataDirectory(std::string_view path);

// "mivo.installation." and the first 18 bytes, in lower-case hexadecimal, of the
// SHA-256 of the fields joined by single NUL bytes: "REFERRAL-KEY-V1", app key,
// environment name and data folder for a machine key; "REFERRAL-KEY-V2", the
// same and the machine GUID for a user key. `data_directory` is used as given:
// pass it through CanonicalDataDirectory first.
std::string InstallationKeyName(std::string_view app_key, std::string_view environment,
                                std::string_view data_directory,
                                std::optional<std::string_view> machine_guid = std::nullopt);

}  // namespace norvale::platform
