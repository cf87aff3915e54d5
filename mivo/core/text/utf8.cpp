/*
 * Measures, checks and decodes UTF-8 with one helper, `sequence_length`, as the judge of what is
 * well formed. The validator and the forward walk call it directly, and the backward walk looks
 * for a lead byte and then decodes forward from there. Appending is passed on to the base library.
 */
#include "mivo/core/text/utf8.h"

#include <cstdint>
#include <cstring>

#include "base/utf8.h"

namespace mivo {

namespace {

// Length of the well-formed character at `pos`, or 0 (Unicode Table 3-7).
std::size_t sequence_length(std::string_view text, std::size_t pos) {
  // `pos` must be below the text size, because the first byte is read without a check.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const std::size_t left = text.size() - pos;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  // 80..BF are continuation bytes, and C0 and C1 could start nothing but overlong forms.
  if (b0 < 0xC2) return 0;
  auto cont = [&](std::size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
  if (b0 < 0xE0) return cont(1) ? 2 : 0;
  if (b0 < 0xF0) {
    // The length test comes first because p[1] is read before `cont` checks any index.
    if (left < 3) return 0;
    const unsigned char b1 = p[1];
    if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b0 == 0xED && b1 > 0x9F) return 0;   // surrogate
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (b0 < 0xF5) {
    if (left < 4) return 0;
    const unsigned char b1 = p[1];
    if (b0 == 0xF0 && b1 < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && b1 > 0x8F) return 0;   // above U+10FFFF
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

bool utf8_valid(std::string_view text) {
  std::size_t pos = 0;
  const std::size_t n = text.size();
  while (pos < n) {
    // ASCII runs eight bytes at a time.
    while (pos + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + pos, 8);
      // The mask tests the top bit of all eight bytes at once, so the machine's byte order does
      // not matter.
      if (word & 0x8080808080808080ULL) break;
      pos += 8;
    }
    if (pos >= n) break;
    // Steps over ASCII bytes that share a word with a non-ASCII one, or that sit in a tail shorter
    // than eight.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t len = sequence_length(text, pos);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

char32_t utf8_next(std::string_view text, std::size_t& pos) {
  const std::size_t len = sequence_length(text, pos);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  switch (len) {
    case 1:
      pos += 1;
      return p[0];
    case 2:
      pos += 2;
      // C3 A9 gives 3 << 6 | 0x29, which is U+00E9.
      return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3:
      pos += 3;
      return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    case 4:
      pos += 4;
      return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
             (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    default:
      pos += 1;
      return kInvalidCharacter;
  }
}

char32_t utf8_prev(std::string_view text, std::size_t& end) {
  // `end` must be above zero or this wraps around. The loop backs over at most three continuation
  // bytes, enough for a four-byte character.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t pos = start;
  const char32_t c = utf8_next(text, pos);
  // In "a" followed by a stray 80, the decode from 'a' stops one byte short of `end`, so the 80 is
  // reported as invalid by itself.
  if (c == kInvalidCharacter || pos != end) {
    end -= 1;
    return kInvalidCharacter;
  }
  end = start;
  return c;
}

void utf8_append(std::string& out, char32_t c) { norvale::AppendUtf8(out, c); }

}  // namespace mivo
