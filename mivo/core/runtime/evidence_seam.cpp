/*
 * Turns typed referral codes into one canonical form, tests that form, and screens the overrides
 * object for paid evidence. The functions share no state and do not call each other. Normalising
 * never refuses anything, while the check takes upper case only, so a caller handling typed input
 * has to normalise first and check the result.
 */
#include "mivo/core/runtime/evidence_seam.h"

#include <algorithm>

#include "mivo/core/text/text_rules.h"
#include "mivo/core/text/utf8.h"

namespace mivo::seam {

bool check_referral_code(std::string_view text) {
  // I, O, 0 and 1 are not in the alphabet, so a code in which ı or ﬁ became "I" or "FI" still
  // fails here.
  constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  return text.size() == 8 &&
         std::all_of(text.begin(), text.end(), [&](char c) { return kAlphabet.find(c) != std::string_view::npos; });
}

std::string normalize_referral_code(std::string_view text) {
  const std::string_view trimmed = text_trim_blank(text);
  std::string out;
  std::size_t pos = 0;
  while (pos < trimmed.size()) {
    const std::size_t start = pos;
    const char32_t c = utf8_next(trimmed, pos);
    switch (c) {
      case U'\u00DF': out += "SS"; break;   // ß
      case U'\u0131': out += "I"; break;    // ı
      case U'\u017F': out += "S"; break;    // ſ
      case U'\uFB00': out += "FF"; break;   // ﬀ
      case U'\uFB01': out += "FI"; break;   // ﬁ
      case U'\uFB02': out += "FL"; break;   // ﬂ
      case U'\uFB03': out += "FFI"; break;  // ﬃ
      case U'\uFB04': out += "FFL"; break;  // ﬄ
      case U'\uFB05': out += "ST"; break;   // ﬅ
      case U'\uFB06': out += "ST"; break;   // ﬆ
      default:
        // For example 'q' is 16 past 'a' and becomes 'Q'; any other character keeps its original
        // bytes, from start up to pos.
        if (c >= U'a' && c <= U'z') out += static_cast<char>(c - U'a' + U'A');
        else out.append(trimmed.substr(start, pos - start));
    }
  }
  return out;
}

Checked<JsonValue> paid_check_overrides(const JsonValue& value) {
  if (!value.is_object()) return Failure{"paid evidence overrides do not match their schema"};
  // An empty object and {"route_gate": null} both leave this false and are refused, whereas an
  // unknown name is refused even when its value is null.
  bool any = false;
  for (const auto& [name, member] : value.items()) {
    if (name != "device_signals" && name != "route_gate" && name != "tpm_attestation" && name != "lookup_address") {
      return Failure{"paid evidence overrides do not match their schema"};
    }
    any = any || !member.is_null();
  }
  if (!any) return Failure{"paid evidence overrides name no override"};
  return value;
}

}  // namespace mivo::seam
