// The library's tests and trims of texts: what counts as blank, as white space
// and as a clean value (no controls, no invisible format characters, no white
// space at either end). Each works character by character over UTF-8; bytes that
// form no character are never blank, white space or clean.
#pragma once

#include <cstddef>
#include <string_view>

namespace mivo {

// U+0009..U+000D, U+001C..U+001F, U+0020, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000 (U+0085 is not blank here).
bool is_blank_character(char32_t c);
// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space_character(char32_t c);

// True when the text is empty or every character is blank.
bool text_is_blank(std::string_view text);
// The text without leading and trailing blank characters; a view of the input.
std::string_view text_trim_blank(std::string_view text);
// The text without leading and trailing White_Space characters and U+0000.
std::string_view text_trim_whitespace(std::string_view text);
// The text without leading and trailing characters equal to `first` or `second`.
std::string_view text_trim_either_char(std::string_view text, char32_t first, char32_t second);

// True when the byte length lies in [min_bytes, max_bytes], no character is a
// control (U+0000..U+001F, U+007F..U+009F) or a format character (category Cf),
// and neither the first nor the last character is White_Space.
bool text_is_clean(std::string_view text, std::size_t min_bytes, std::size_t max_bytes);

}  // namespace mivo
