// Makes a text safe to put between double quotes in a fact the library reports:
// printable ASCII passes, everything else (quotes, backslashes, controls and any
// non-ASCII character) becomes one "?" per character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mivo {

// Appends at most `limit` characters of `text` to `out`, one byte per character.
// A byte that starts no UTF-8 character counts as one character.
void text_sanitize_ascii(std::string_view text, std::size_t limit, std::string& out);

}  // namespace mivo
