// Text from the catalogue as valid UTF-8. The catalogue is outside input in no
// declared encoding; its texts are made valid once, while it is parsed, so that
// writing them as JSON later (to the pipe, to logs) can never fail on them.
#pragma once

#include <string>
#include <string_view>

namespace norvale::catalogue {

// `text` with every byte that begins no valid UTF-8 sequence (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF) replaced by U+FFFD,
// one replacement per byte, as the JSON writer would replace it.
std::string ValidUtf8(std::string_view text);

}  // namespace norvale::catalogue
