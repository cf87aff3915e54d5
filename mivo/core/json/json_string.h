// Writes a text as a JSON string literal with the library's one escape set, for
// every place the library writes JSON itself.
#pragma once

#include <string>
#include <string_view>

namespace mivo {

// Appends the quoted text: \" and \\; \b \t \n \f \r for U+0008, U+0009,
// U+000A, U+000C, U+000D; \u00xx (lower-case) for the other controls below
// U+0020; every other byte ("/", U+007F, non-ASCII) unchanged.
void json_write_string(std::string& buffer, std::string_view text);

}  // namespace mivo
