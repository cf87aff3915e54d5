/*
 * Sorts characters into blank, white space, control and format sets and builds the trims and the
 * clean test on those predicates. The public trims share one template that walks inward from both
 * ends and differ only in the predicate they pass. Their results are views into the caller's
 * bytes, so those bytes must outlive them.
 */
#include "mivo/core/text/text_rules.h"

#include <algorithm>
#include <array>

#include "mivo/core/text/utf8.h"

namespace mivo {

namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Unicode general category Cf as the library's clean-value rule lists it.
constexpr std::array<Range, 21> kFormatCharacters{{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
}};

// Both ends of a range are inclusive, and the scan does not depend on the order of the table.
bool is_format_character(char32_t c) {
  return std::any_of(kFormatCharacters.begin(), kFormatCharacters.end(),
                     [c](Range r) { return c >= r.first && c <= r.last; });
}

bool is_control_character(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Spaces shared by the blank and the White_Space lists above U+0020.
bool is_wide_space(char32_t c) {
  return c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

template <class Pred>
std::string_view trim(std::string_view text, Pred drop) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    const char32_t c = utf8_next(text, next);
    // A malformed byte stops the trim before the predicate sees its marker value. `begin` moves
    // only once a whole character is accepted, so a cut never splits one.
    if (c == kInvalidCharacter || !drop(c)) break;
    begin = next;
  }
  std::size_t end = text.size();
  // When the first loop dropped everything, `begin` equals `end` and the result is an empty view.
  while (end > begin) {
    std::size_t prev = end;
    const char32_t c = utf8_prev(text, prev);
    if (c == kInvalidCharacter || !drop(c)) break;
    end = prev;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

bool is_blank_character(char32_t c) {
  // U+001C..U+001F are blank but not White_Space, and U+0085 is the reverse, so neither set
  // contains the other.
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || is_wide_space(c);
}

bool is_white_space_character(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || is_wide_space(c);
}

bool text_is_blank(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = utf8_next(text, pos);
    if (c == kInvalidCharacter || !is_blank_character(c)) return false;
  }
  return true;
}

std::string_view text_trim_blank(std::string_view text) { return trim(text, is_blank_character); }

std::string_view text_trim_whitespace(std::string_view text) {
  return trim(text, [](char32_t c) { return c == 0 || is_white_space_character(c); });
}

std::string_view text_trim_either_char(std::string_view text, char32_t first, char32_t second) {
  return trim(text, [first, second](char32_t c) { return c == first || c == second; });
}

bool text_is_clean(std::string_view text, std::size_t min_bytes, std::size_t max_bytes) {
  // The limits count bytes, not characters: U+00E9 uses two of them.
  if (text.size() < min_bytes || text.size() > max_bytes) return false;
  if (text.empty()) return true;
  std::size_t pos = 0;
  char32_t c = 0;
  bool first = true;
  while (pos < text.size()) {
    c = utf8_next(text, pos);
    if (c == kInvalidCharacter || is_control_character(c) || is_format_character(c)) return false;
    if (first && is_white_space_character(c)) return false;
    first = false;
  }
  // `c` still holds the last character decoded, so the trailing end needs no backward walk.
  return !is_white_space_character(c);
}

}  // namespace mivo
