/*
 * Turns faults and refused statuses into failure records: timeouts and plain failures get status 0
 * and are retryable, while the other outcomes keep their status and let it decide.
 */
#include "mivo/core/platform/host/failure_mapping_seam.h"

namespace mivo::seam {

RequestFailure failure_from_transport_error(TransportFault fault) {
  switch (fault.kind) {
    case TransportFaultKind::timeout: return {"network_timeout", 0, true};
    case TransportFaultKind::too_large:
      return {"response_too_large", fault.status, http_status_is_retryable(fault.status)};
    // Leaves the switch for the return below, which also covers a value outside the enumerators.
    case TransportFaultKind::failure: break;
  }
  return {"network_error", 0, true};
}

RequestFailure classify_http_error_response(std::uint16_t status, ByteView /*body*/) {
  return {"http_error", status, http_status_is_retryable(status)};
}

}  // namespace mivo::seam
