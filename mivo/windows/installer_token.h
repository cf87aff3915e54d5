// Stand-in for the installer token discovery until its own module lands: an
// installer file never yields a token here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mivo/core/runtime/startup_evidence.h"

namespace mivo::windows {

struct FoundInstallerToken {
  std::string token;
  HandoffSource source = HandoffSource::signature_tag;
};

std::optional<FoundInstallerToken> installer_token_from_file(std::string_view signature_tag_path,
                                                             std::string_view filename_path,
                                                             std::string_view mark_of_the_web_path);

}  // namespace mivo::windows
