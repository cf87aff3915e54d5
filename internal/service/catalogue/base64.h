// Decoding the catalogue's Base64 profiles: the standard alphabet with its
// padding, nothing else accepted, and a bound on the decoded size checked
// before any byte is decoded, so an oversized profile costs no memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace norvale::catalogue {

// The decoded bytes, or nothing when `text` is not standard padded Base64 (a
// length that is not a multiple of 4, a byte outside the alphabet, padding
// anywhere but at the end) or would decode to more than `max_size` bytes.
std::optional<std::string> DecodeBase64(std::string_view text, std::size_t max_size);

}  // namespace norvale::catalogue
