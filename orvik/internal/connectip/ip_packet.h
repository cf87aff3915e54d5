// The checks a CONNECT-IP endpoint makes on each IP packet it carries: a known
// version, a complete header, and a length that matches the packet's own
// length field. The addresses come back for the destination check.
#pragma once
#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/result.h"
#include "orvik/internal/connectip/ip_address.h"

namespace norvale::orvik::connectip {

// "malformed packet": every packet check failure wraps it.
extern const Error ErrMalformedPacket;

inline constexpr std::size_t kIpv4HeaderLength = 20;
inline constexpr std::size_t kIpv6HeaderLength = 40;

struct PacketAddresses {
  IpAddress source;
  IpAddress destination;
};

Result<PacketAddresses> CheckPacket(std::span<const std::uint8_t> packet);

// The Internet checksum (RFC 1071) of `data`, continuing from `sum`.
std::uint32_t ChecksumAdd(std::uint32_t sum, std::span<const std::uint8_t> data);
std::uint16_t ChecksumFinish(std::uint32_t sum);

}  // namespace norvale::orvik::connectip
