/*
 * Builds the canonical form of a typed code in a single pass and judges it only afterwards. The
 * trimmed text is decoded one character at a time and rewritten in upper case, so the length and
 * alphabet tests see the mapped bytes, not the typed ones. No state is kept between calls.
 */
#include "mivo/core/referral/referral_code.h"

#include <array>

#include "mivo/core/text/text_rules.h"
#include "mivo/core/text/utf8.h"

namespace mivo {

namespace {

struct UpperCase {
  char32_t character;
  std::string_view upper;
};

// Characters outside a-z whose full upper case (Unicode SpecialCasing and
// UnicodeData) is ASCII.
constexpr std::array<UpperCase, 10> kAsciiUpperCase{{
    {U'\u00DF', "SS"},   // ß
    {U'\u0131', "I"},    // ı
    {U'\u017F', "S"},    // ſ
    {U'\uFB00', "FF"},   // ﬀ
    {U'\uFB01', "FI"},   // ﬁ
    {U'\uFB02', "FL"},   // ﬂ
    {U'\uFB03', "FFI"},  // ﬃ
    {U'\uFB04', "FFL"},  // ﬄ
    {U'\uFB05', "ST"},   // ﬅ
    {U'\uFB06', "ST"},   // ﬆ
}};

}  // namespace

bool check_referral_code(std::string_view text) {
  if (text.size() != 8) return false;
  for (const char c : text) {
    if (kReferralCodeAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

Checked<std::string> normalize_referral_code(std::string_view typed) {
  const std::string_view trimmed = text_trim_blank(typed);
  std::string upper;
  // Enough for the whole result: no table entry is longer than its character's UTF-8 form (ﬃ is
  // three bytes, "FFI" three).
  upper.reserve(trimmed.size());
  std::size_t pos = 0;
  while (pos < trimmed.size()) {
    const std::size_t start = pos;
    const char32_t c = utf8_next(trimmed, pos);
    if (c >= U'a' && c <= U'z') {
      upper.push_back(static_cast<char>(c - U'a' + U'A'));
      continue;
    }
    bool mapped = false;
    for (const UpperCase& entry : kAsciiUpperCase) {
      if (entry.character == c) {
        upper += entry.upper;
        mapped = true;
        break;
      }
    }
    if (!mapped) upper.append(trimmed.substr(start, pos - start));
  }
  // Mapping changes the count: "ABCDE" and ﬄ are six characters typed, eight bytes here.
  if (!check_referral_code(upper)) return kReferralCodeInvalid;
  return upper;
}

}  // namespace mivo
