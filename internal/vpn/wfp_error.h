// Filtering-engine result codes as errors: "<operation>: WFP error 0x<code>".
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace norvale::vpn {

// No error for code 0; otherwise "%s: WFP error 0x%x", carrying the code.
Error wfpError(std::string_view operation, std::uint32_t code);

}  // namespace norvale::vpn
