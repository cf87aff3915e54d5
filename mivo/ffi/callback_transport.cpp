/*
 * Carries one request through the host's C callback and back. Text that a C string cannot hold is
 * refused first; then copies, buffers and both records are set up on this call's stack and heap,
 * and the closed flag is tested right before the host is called. The callback's result code and
 * the sizes it reports decide between a response and a fault.
 */
#include "mivo/ffi/callback_transport.h"

#include <limits>
#include <string>

#include "mivo/ffi/reentrancy_guard.h"

namespace mivo::ffi {
namespace {

constexpr TransportFault kFailure{TransportFaultKind::failure, 0};

}  // namespace

// The cast drops the fraction, so 1,999,999,999 ns gives 1999. Both bounds are tested before
// narrowing, as a negative or oversized count would otherwise wrap to an unrelated limit.
std::uint32_t transport_time_limit_ms(std::chrono::nanoseconds limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  if (ms < 0) return 0;
  if (ms > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(ms);
}

RawResult CallbackTransport::send(const RawRequest& request) {
  // The host sees C strings, which end at the first zero byte, so an embedded one would silently
  // cut the URL or headers short.
  if (request.url.find('\0') != std::string_view::npos ||
      request.header_block.find('\0') != std::string_view::npos) {
    return kFailure;
  }
  // A string_view need not end in a zero byte. These copies do, and they outlive the callback.
  const std::string method(request.method);
  const std::string url(request.url);
  const std::string headers(request.header_block);
  Bytes response_headers(kResponseHeadersCapacity);
  Bytes response_body(kResponseBodyCapacity);

  const cTransportRequest c_request{
      .structSize = sizeof(cTransportRequest),
      .timeoutMS = transport_time_limit_ms(request.total_timeout),
      .connectTimeoutMS = transport_time_limit_ms(request.connect_timeout),
      .readWriteTimeoutMS = transport_time_limit_ms(request.read_write_timeout),
      .method = method.c_str(),
      .url = url.c_str(),
      .headers = headers.c_str(),
      .body = request.body.empty() ? nullptr : request.body.data(),
      .bodySize = request.body.size(),
  };
  cTransportResponse c_response{
      .structSize = sizeof(cTransportResponse),
      .status = 0,
      .interfaceIndex = 0,
      .reserved = 0,
      .headers = response_headers.data(),
      .headersCapacity = response_headers.size(),
      .headersSize = 0,
      .body = response_body.data(),
      .bodyCapacity = response_body.size(),
      .bodySize = 0,
  };
  // A null flag counts as open.
  if (closed_ && closed_->load()) return kFailure;
  const std::int32_t result = call_host([&] { return send_(user_data_, &c_request, &c_response); });
  switch (result) {
    case MIVO_SEND_COMPLETE: {
      // Sizes equal to the capacity pass. A larger one must be refused before the resizes, which
      // would otherwise grow the buffers with bytes the host never wrote.
      if (c_response.headersSize > kResponseHeadersCapacity || c_response.bodySize > kResponseBodyCapacity) {
        return kFailure;
      }
      response_headers.resize(c_response.headersSize);
      response_body.resize(c_response.bodySize);
      return RawResponse{.status = c_response.status,
                         .interface_index = c_response.interfaceIndex,
                         .headers = std::move(response_headers),
                         .body = std::move(response_body)};
    }
    case MIVO_SEND_TIMED_OUT: return TransportFault{TransportFaultKind::timeout, 0};
    case MIVO_SEND_TOO_LARGE:
      // The range also guarantees that the status fits 16 bits: 413 is kept, while 0 becomes a
      // plain failure.
      if (c_response.status >= 100 && c_response.status <= 599) {
        return TransportFault{TransportFaultKind::too_large, static_cast<std::uint16_t>(c_response.status)};
      }
      return kFailure;
    default: return kFailure;
  }
}

}  // namespace mivo::ffi
