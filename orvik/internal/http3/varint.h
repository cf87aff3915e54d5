// QUIC variable-length integers (RFC 9000 §16), the unit every HTTP/3 frame,
// stream type, setting, capsule and datagram prefix is built from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace norvale::orvik::http3 {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint64_t kMaxVarint = (std::uint64_t{1} << 62) - 1;
inline constexpr std::size_t kMaxVarintLength = 8;

// Encoded length of `v` (1, 2, 4 or 8); `v` must not exceed kMaxVarint.
std::size_t VarintLength(std::uint64_t v);

// Reads one integer at `*pos`; advances `*pos` past it. nullopt when `in` ends
// before the integer does (then `*pos` is unchanged).
std::optional<std::uint64_t> ReadVarint(std::span<const std::uint8_t> in, std::size_t* pos);

// Writes `v` (at most kMaxVarint) into `out`, which holds at least
// VarintLength(v) bytes; returns the bytes written.
std::size_t WriteVarint(std::uint8_t* out, std::uint64_t v);
void AppendVarint(Bytes& out, std::uint64_t v);

}  // namespace norvale::orvik::http3
