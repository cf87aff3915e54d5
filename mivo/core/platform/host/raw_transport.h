// The inner transport of the checking transport: one exchange in raw form, as a
// host callback performs it (the header block and body exactly as the host wrote
// them, the status and interface index unchecked). Only the checking transport
// talks to it, so every rule about URLs, sizes and time lives there.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <variant>

#include "mivo/core/bytes.h"
#include "mivo/core/platform/host/http_types.h"

namespace mivo {

struct RawRequest {
  std::string_view method;        // "GET" or "POST"
  std::string_view url;
  std::string_view header_block;  // "Name: value\r\n" lines
  ByteView body;
  std::chrono::nanoseconds total_timeout{};
  std::chrono::nanoseconds connect_timeout{};
  std::chrono::nanoseconds read_write_timeout{};
};

struct RawResponse {
  std::uint32_t status = 0;
  std::uint32_t interface_index = 0;
  Bytes headers;
  Bytes body;
};

using RawResult = std::variant<RawResponse, TransportFault>;

class RawHttpTransport {
 public:
  virtual ~RawHttpTransport() = default;
  virtual RawResult send(const RawRequest& request) = 0;
};

}  // namespace mivo
