// Result texts handed to the host: each is a NUL-terminated copy whose address
// is remembered until mivo_string_free, so that a foreign or repeated free is
// ignored. The set is never destroyed.
#pragma once

#include <string_view>

namespace mivo::ffi {

// A NUL-terminated copy of the text, cut at its first NUL byte.
char* live_string_register(std::string_view text);

// Frees a text this registry handed out; any other address is ignored.
void live_string_release(char* text);

}  // namespace mivo::ffi
