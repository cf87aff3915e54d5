// Standard Base64 (RFC 4648, "+/" alphabet, "=" padding) for the enrolment's
// key values and the stored private key. Decoding follows the common strict
// reading: padding is required, line breaks are skipped, any other byte
// outside the alphabet fails. Error texts give positions, never the data.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace norvale::orvik::api {

using Bytes = std::vector<std::uint8_t>;

std::string EncodeBase64(std::span<const std::uint8_t> data);

// Fails with "illegal base64 data at input byte N".
Result<Bytes> DecodeBase64(std::string_view text);

}  // namespace norvale::orvik::api
