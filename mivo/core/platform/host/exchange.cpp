#include "mivo/core/platform/host/exchange.h"

#include <algorithm>

#include "mivo/core/platform/host/failure_mapping_seam.h"

namespace mivo {

ExchangeResult http_exchange_expect_status(HttpTransport& transport, const HttpRequest& request,
                                           std::span<const std::uint16_t> accepted) {
  TransportResult result = transport.send(request);
  if (const auto* fault = std::get_if<TransportFault>(&result)) return seam::failure_from_transport_error(*fault);
  HttpResponse& response = std::get<HttpResponse>(result);
  if (response.body.size() > kHttpBodyLimit) {
    return RequestFailure{"response_too_large", response.status, http_status_is_retryable(response.status)};
  }
  if (std::find(accepted.begin(), accepted.end(), response.status) != accepted.end()) return std::move(response);
  return seam::classify_http_error_response(response.status, response.body);
}

}  // namespace mivo
