// Whether a transport may use a plain-HTTP URL: never, to the loopback address
// only (development hosts that allow insecure loopback), or to any host (the
// paid-evidence IP-lookup transport).
#pragma once

#include <cstdint>

namespace mivo {

enum class PlainHttpPolicy : std::uint8_t { https_only, loopback, any_host };

}  // namespace mivo
