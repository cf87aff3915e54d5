// UTF-8 sequence checking for outside text (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), shared by every reader that must count
// or repair such text itself, and the encoder every writer of UTF-8 uses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norvale {

// Length of the valid UTF-8 sequence that begins at s[i], or 0 when none does.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i);

// Appends the UTF-8 form of a scalar value (surrogates and values above
// U+10FFFF must not be given).
void AppendUtf8(std::string& out, char32_t c);

}  // namespace norvale
