/*
 * Accepts exactly 36 characters, the four of the prefix and 32 digits; check_installation_id adds
 * an owned copy, which outlives the caller's view.
 */
#include "mivo/core/wire/checks/installation_id.h"

#include "mivo/core/text/hex.h"

namespace mivo {

bool installation_id_valid(std::string_view text) {
  if (text.size() != 36 || !text.starts_with("ins_")) return false;
  for (const char c : text.substr(4)) {
    if (!is_lower_hex_digit(c)) return false;
  }
  return true;
}

Checked<std::string> check_installation_id(std::string_view text) {
  if (!installation_id_valid(text)) return kInstallationIdInvalid;
  return std::string(text);
}

}  // namespace mivo
