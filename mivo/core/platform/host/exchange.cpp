/*
 * Sends one request and sorts the outcome in a fixed order, where the first match decides:
 * transport fault, oversized body, accepted status, refused answer.
 */
#include "mivo/core/platform/host/exchange.h"

#include <algorithm>
#include <string_view>

namespace mivo {

ExchangeResult http_exchange_expect_status(HttpTransport& transport, const HttpRequest& request,
                                           std::span<const std::uint16_t> accepted) {
  TransportResult result = transport.send(request);
  if (const auto* fault = std::get_if<TransportFault>(&result)) {
    return failure_from_transport_error(fault->kind, fault->status);
  }
  HttpResponse& response = std::get<HttpResponse>(result);
  // Comes before the status list, so an oversized body fails even under an accepted status. Any
  // HttpTransport may be passed in, so the limit is not left to the implementation.
  if (response.body.size() > kHttpBodyLimit) {
    return failure_from_transport_error(TransportErrorKind::too_large, response.status);
  }
  // `response` refers into the local `result`, so it is moved out to avoid copying the body.
  if (std::find(accepted.begin(), accepted.end(), response.status) != accepted.end()) return std::move(response);
  const std::string_view body(reinterpret_cast<const char*>(response.body.data()), response.body.size());
  return classify_http_error_response(response.status, body);
}

}  // namespace mivo
