/*
 * Walks the text with `utf8_next` and appends one byte per step, so the limit counts characters
 * rather than input bytes.
 */
#include "mivo/core/text/sanitize_ascii.h"

#include "mivo/core/text/utf8.h"

namespace mivo {

void text_sanitize_ascii(std::string_view text, std::size_t limit, std::string& out) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < limit && pos < text.size(); ++count) {
    const char32_t c = utf8_next(text, pos);
    // kInvalidCharacter lies above 0x7E, so malformed bytes become '?' without a test of their
    // own.
    const bool keep = c >= 0x20 && c <= 0x7E && c != '"' && c != '\\';
    out.push_back(keep ? static_cast<char>(c) : '?');
  }
}

}  // namespace mivo
