#include "mivo/windows/installer_token.h"

namespace mivo::windows {

std::optional<FoundInstallerToken> installer_token_from_file(std::string_view, std::string_view, std::string_view) {
  return std::nullopt;
}

}  // namespace mivo::windows
