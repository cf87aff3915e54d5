// Error texts of filtering-engine calls (see wfp_error.h).
#include "internal/vpn/wfp_error.h"

#include <fmt/format.h>

namespace norvale::vpn {

Error wfpError(std::string_view operation, std::uint32_t code) {
  if (code == 0) return {};
  return Error::Platform(code, fmt::format("{}: WFP error 0x{:x}", operation, code));
}

}  // namespace norvale::vpn
