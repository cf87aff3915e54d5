// The library's raw transport over the host's C send callback: it fills the C
// request and response records, hands the host two zero-filled buffers, and
// turns the callback's result into a raw response or a transport fault. Once
// the runtime's shutdown has set the closed flag it never calls the host again.
#pragma once

#include <chrono>
#include <cstdint>

#include "mivo/core/platform/host/raw_transport.h"
#include "mivo/ffi/handle_registry.h"
#include "mivo_v1.h"

namespace mivo::ffi {

inline constexpr std::size_t kResponseHeadersCapacity = 65'536;
inline constexpr std::size_t kResponseBodyCapacity = 1'048'576;

// Whole milliseconds (the fraction dropped), 4,294,967,295 when it does not fit.
std::uint32_t transport_time_limit_ms(std::chrono::nanoseconds limit);

class CallbackTransport final : public RawHttpTransport {
 public:
  CallbackTransport(mivo_send send, void* user_data, TransportClosedFlag closed)
      : send_(send), user_data_(user_data), closed_(std::move(closed)) {}

  RawResult send(const RawRequest& request) override;

 private:
  mivo_send send_;
  void* user_data_;
  TransportClosedFlag closed_;
};

}  // namespace mivo::ffi
