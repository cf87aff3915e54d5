/*
 * Converts integers to and from the QUIC form, in which the first byte's two top bits give the
 * length and the other bits the value, highest byte first.
 */
#include "orvik/internal/http3/varint.h"

#include <cassert>

namespace norvale::orvik::http3 {

std::size_t VarintLength(std::uint64_t v) {
  assert(v <= kMaxVarint);
  if (v < 64) return 1;
  if (v < 16384) return 2;
  if (v < 1073741824) return 4;
  return 8;
}

std::optional<std::uint64_t> ReadVarint(std::span<const std::uint8_t> in, std::size_t* pos) {
  if (*pos >= in.size()) return std::nullopt;
  // For 0x7b the top bits are 01, so the length is 1 << 1 = 2, and 7bbd reads as 0x3bbd, 15293.
  std::size_t len = std::size_t{1} << (in[*pos] >> 6);
  if (in.size() - *pos < len) return std::nullopt;
  std::uint64_t v = in[*pos] & 0x3f;
  for (std::size_t i = 1; i < len; ++i) v = (v << 8) | in[*pos + i];
  *pos += len;
  return v;
}

std::size_t WriteVarint(std::uint8_t* out, std::uint64_t v) {
  std::size_t len = VarintLength(v);
  // Filled from the last byte backwards; VarintLength leaves the two top bits of out[0] zero for
  // the OR below.
  for (std::size_t i = 0; i < len; ++i) out[len - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  // The two top bits carry log2 of the length.
  out[0] |= static_cast<std::uint8_t>((len == 1 ? 0 : len == 2 ? 1 : len == 4 ? 2 : 3) << 6);
  return len;
}

void AppendVarint(Bytes& out, std::uint64_t v) {
  std::uint8_t buf[kMaxVarintLength];
  std::size_t n = WriteVarint(buf, v);
  out.insert(out.end(), buf, buf + n);
}

}  // namespace norvale::orvik::http3
