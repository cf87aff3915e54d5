// Whether a fetched remote configuration may be stored: the switch `a` must be
// there, and while the product is allowed every screen slot the screens read
// must be present with the right kind of value. Checks run in a fixed order and
// the first failure is the error, so the maker sees one stable message per
// broken document.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "internal/service/remoteconfig/config_map.h"

namespace norvale::remoteconfig {

// Empty when `config` is valid, else the first failed rule's text, for example
// "configuration has no boolean allow value" or "configuration has invalid
// proxy fields in slot 3".
Error ValidateConfig(const ConfigMap& config);

// A JSON number that is whole (not infinite or NaN) with magnitude at most
// 2^53 - 1, whether it arrived as an integer or a floating-point number.
bool IsSafeInteger(const json::Value& v);

// Length of `text` in UTF-16 code units (a character beyond the Basic
// Multilingual Plane counts two; each byte of an invalid sequence one).
std::size_t Utf16Length(std::string_view text);

}  // namespace norvale::remoteconfig
