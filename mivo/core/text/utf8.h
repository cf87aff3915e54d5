// Strict UTF-8: every text the library reads is checked with `utf8_valid` before
// anything looks at its characters, and the character walk below is what every
// text rule of the library (blank, clean, trims, sanitising, UTF-16 order) uses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mivo {

// True for well-formed UTF-8 only: no overlong forms, no encoded surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF, no truncated sequence.
bool utf8_valid(std::string_view text);

// Marks a byte that starts no well-formed character in `utf8_next`.
inline constexpr char32_t kInvalidCharacter = 0xFFFFFFFF;

// The character that starts at `pos`, moving `pos` behind it. At a byte that
// starts no well-formed character it gives kInvalidCharacter and moves one byte,
// so a walk over any bytes always ends. `pos` must be below text.size().
char32_t utf8_next(std::string_view text, std::size_t& pos);

// The character that ends just before `end`, moving `end` to its first byte;
// kInvalidCharacter (one byte back) when those bytes form no character.
char32_t utf8_prev(std::string_view text, std::size_t& end);

// Appends the UTF-8 form of a scalar value (surrogates and values above
// U+10FFFF must not be given).
void utf8_append(std::string& out, char32_t c);

}  // namespace mivo
