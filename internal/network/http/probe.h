// TCP connect latency to a relay, for the screens' server list: one connect
// within a 3 s window, timed on the steady clock. A relay that cannot be
// measured is not an error; it reads as latency 0 ("unreachable").
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "internal/network/http/transports_seam.h"

namespace norvale::network {

// Whole milliseconds from 1 to 2000, or 0 when the connect failed or took
// under 1 ms or over 2000 ms. Fails only with the dialer's error (for example
// no physical adapter) or the caller's context error. `address` is "host:port"
// ("[v6]:port" for IPv6, which a "tcp4" dial cannot reach).
Result<std::int64_t> Probe(const Context& ctx, std::string_view address, bool bound,
                           const Transports& via = DefaultTransports());

}  // namespace norvale::network
