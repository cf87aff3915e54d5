// Base64 in exactly one spelling per byte string: unpadded base64url (keys,
// thumbprints, signatures) and padded standard Base64 that is accepted only in
// the form this library would write itself, so a value read back, compared or
// signed can never have two texts.
#pragma once

#include <string>
#include <string_view>

#include "mivo/core/bytes.h"
#include "mivo/core/checked.h"

namespace mivo {

// RFC 4648 URL alphabet without padding: 3 bytes give 4 characters, a final
// 1 byte 2 and a final 2 bytes 3.
std::string base64url_encode(ByteView bytes);

// The inverse of base64url_encode, refusing every other spelling: "base64url
// padding is not allowed", "base64url length is invalid", "invalid base64url
// character", "base64url has non-zero trailing bits".
Checked<Bytes> base64url_decode(std::string_view text);

// RFC 4648 standard alphabet with "=" padding to a multiple of 4 characters.
std::string base64_encode_padded(ByteView bytes);

// Exactly what base64_encode_padded writes; anything else is "base64 is not canonical".
Checked<Bytes> base64_decode_canonical(std::string_view text);

}  // namespace mivo
