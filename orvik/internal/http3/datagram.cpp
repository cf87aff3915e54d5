/*
 * Writes and splits the two-varint prefix in front of a datagram's payload, converting between the
 * stream id and its quarter form on the way.
 */
#include "orvik/internal/http3/datagram.h"

#include "orvik/internal/http3/h3_error.h"

namespace norvale::orvik::http3 {

std::size_t WriteDatagramPrefix(std::uint8_t* out, std::uint64_t stream_id, std::uint64_t context_id) {
  // Dividing loses nothing for multiples of 4: stream 8 is sent as 2 and read back as 2 * 4.
  std::size_t n = WriteVarint(out, stream_id / 4);
  return n + WriteVarint(out + n, context_id);
}

Result<HttpDatagram> ParseHttpDatagram(std::span<const std::uint8_t> in) {
  std::size_t pos = 0;
  auto quarter = ReadVarint(in, &pos);
  if (!quarter) return Errorf("{}: datagram without a stream id", ErrDatagram);
  // Stream ids are below 2^62, so a quarter id is below 2^60 (RFC 9297 §2.1).
  if (*quarter >= (std::uint64_t{1} << 60)) return Errorf("{}: quarter stream id {} too large", ErrDatagram, *quarter);
  auto context = ReadVarint(in, &pos);
  if (!context) return Errorf("{}: datagram without a context id", ErrDatagram);
  // The payload is a view into the input and may be empty, so the input must outlive the result.
  return HttpDatagram{.stream_id = *quarter * 4, .context_id = *context, .payload = in.subspan(pos)};
}

}  // namespace norvale::orvik::http3
