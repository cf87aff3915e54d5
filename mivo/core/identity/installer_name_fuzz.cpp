// Installer file names: whatever comes back is a valid token found in the name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mivo/core/identity/installer_token.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto token = mivo::installer_token_from_file_name(text);
  if (token && (!mivo::installer_token_validate(*token) || text.find(*token) == std::string_view::npos)) std::abort();
  return 0;
}
