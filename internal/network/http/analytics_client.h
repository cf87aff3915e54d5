// The client of the analytics hub and the attribution host: one long-lived
// client, shared by both and used from their threads at once, whose every new
// connection is pinned to the physical adapter as it is at that moment.
#pragma once

#include "internal/network/http/client.h"
#include "internal/network/http/transports_seam.h"

namespace norvale::network {

// 60 s per call; redirects as the platform's default (9 followed, http or https).
Client AnalyticsClient(const Transports& via = DefaultTransports());

}  // namespace norvale::network
