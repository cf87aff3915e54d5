// The installation ID rule: "ins_" and 32 lower-case hexadecimal digits. Every
// document member that holds an installation ID applies it while it is read, so
// a malformed ID refuses the whole document.
#pragma once

#include <string>
#include <string_view>

#include "mivo/core/checked.h"

namespace mivo {

inline constexpr Failure kInstallationIdInvalid{"installation ID must be ins_ and 32 lowercase hex digits"};

bool installation_id_valid(std::string_view text);

// An owned copy of a valid installation ID, or kInstallationIdInvalid.
Checked<std::string> check_installation_id(std::string_view text);

// The reading rule for installation-ID members:
//   wire::member("installation_id", &Doc::installation_id, InstallationIdRule{})
// A value that is not a string fails as a wrong type before the rule runs.
struct InstallationIdRule {
  Checked<void> operator()(const std::string& text) const {
    if (!installation_id_valid(text)) return kInstallationIdInvalid;
    return {};
  }
};

}  // namespace mivo
