// Stand-in for the back-end failure mapping of the wire documents (transport
// faults and refused answers turned into failure codes) until that module is
// wired in here. It keeps the mapping's status and retry rules but reads no
// error body: every refused answer is "http_error".
#pragma once

#include <cstdint>
#include <string_view>

#include "mivo/core/bytes.h"
#include "mivo/core/platform/host/http_types.h"
#include "mivo/core/platform/host/request_failure.h"

namespace mivo::seam {

// failure: network_error (0, retryable); timeout: network_timeout (0,
// retryable); too large: response_too_large with the status and its retry rule.
RequestFailure failure_from_transport_error(TransportFault fault);

// An answer whose status was not accepted: "http_error" with the status,
// retryable by the status rule.
RequestFailure classify_http_error_response(std::uint16_t status, ByteView body);

}  // namespace mivo::seam
