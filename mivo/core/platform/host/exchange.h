// One exchange judged by its caller's accepted statuses: the response when its
// status is accepted, else the failure record (`RequestFailure`, the runtime's
// name for `ApiFailure`) of the transport fault, of an oversized body or of the
// refused answer, whose error body names the failure code when it can.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <variant>

#include "mivo/core/platform/host/http_types.h"
#include "mivo/core/wire/failures/api_failure.h"

namespace mivo {

using ExchangeResult = std::variant<HttpResponse, RequestFailure>;

ExchangeResult http_exchange_expect_status(HttpTransport& transport, const HttpRequest& request,
                                           std::span<const std::uint16_t> accepted);

}  // namespace mivo
