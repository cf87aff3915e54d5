// Case-insensitive comparison of names (see equal_fold.h). The fold of a
// character is its lower case of its upper case, read from the C.UTF-8
// locale's tables, which cover Unicode.
#include "internal/network/equal_fold.h"

#include <locale.h>
#include <wctype.h>

#include <cctype>
#include <optional>
#include <vector>

namespace norvale::network {
namespace {

// The lead byte gives the number of continuation bytes and the first bits of the character. Any
// invalid sequence gives nullopt for the whole text.
std::optional<std::vector<char32_t>> DecodeUtf8(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    int extra;
    char32_t cp;
    if (c < 0x80) {
      extra = 0, cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07;
    } else {
      return std::nullopt;
    }
    // `i + extra` is the index of the sequence's last byte, so this refuses a text that ends in
    // the middle of a character.
    if (i + extra >= s.size()) return std::nullopt;
    for (int k = 1; k <= extra; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Refuses values written in more bytes than needed, such as C0 AF for 0x2F, as well as
    // surrogates and values above the Unicode range.
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

locale_t Utf8Locale() {
  // Created once and kept for the life of the process. It is zero when the locale is unavailable,
  // and then Fold changes ASCII letters only.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

char32_t Fold(char32_t c) {
  if (c < 0x80) return static_cast<char32_t>(std::tolower(static_cast<int>(c)));
  locale_t loc = Utf8Locale();
  if (loc == static_cast<locale_t>(0)) return c;
  auto w = static_cast<wint_t>(c);
  // Going through upper case joins letters that share a capital: final sigma U+03C2 becomes U+03A3
  // and then U+03C3, the same as the ordinary small sigma.
  return static_cast<char32_t>(towlower_l(towupper_l(w, loc), loc));
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  auto da = DecodeUtf8(a);
  auto db = DecodeUtf8(b);
  if (!da || !db) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
  }
  // Compares counts of characters, not bytes, because two characters that fold alike may have
  // encodings of different length.
  if (da->size() != db->size()) return false;
  for (std::size_t i = 0; i < da->size(); ++i) {
    if (Fold((*da)[i]) != Fold((*db)[i])) return false;
  }
  return true;
}

}  // namespace norvale::network
