// HTTP datagrams (RFC 9297 §2.1) as QUIC DATAGRAM payloads: the quarter stream
// id of the request stream they belong to, then (for CONNECT-IP, RFC 9484 §6)
// a context id, 0 for a whole IP packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"
#include "orvik/internal/http3/varint.h"

namespace norvale::orvik::http3 {

// Largest prefix: two 8-byte varints.
inline constexpr std::size_t kMaxDatagramPrefix = 2 * kMaxVarintLength;

struct HttpDatagram {
  std::uint64_t stream_id = 0;
  std::uint64_t context_id = 0;
  std::span<const std::uint8_t> payload;
};

// Writes the prefix for a datagram of a client-initiated bidirectional stream
// (its id a multiple of 4) with `context_id`; returns its length.
std::size_t WriteDatagramPrefix(std::uint8_t* out, std::uint64_t stream_id, std::uint64_t context_id);

// Splits a QUIC DATAGRAM payload; a truncated prefix or a quarter stream id
// beyond the largest stream id fails with H3_DATAGRAM_ERROR.
Result<HttpDatagram> ParseHttpDatagram(std::span<const std::uint8_t> in);

}  // namespace norvale::orvik::http3
