// The CONNECT-IP capsules (RFC 9484 §4.7) the client reads: ADDRESS_ASSIGN,
// which tells it the addresses it may use, and ROUTE_ADVERTISEMENT, which tells
// it the ranges the server routes. A capsule that breaks the RFC's rules is
// malformed, and the request stream that carried it must be aborted.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "orvik/internal/connectip/ip_address.h"
#include "orvik/internal/http3/varint.h"

namespace norvale::orvik::connectip {

inline constexpr std::uint64_t kCapsuleAddressAssign = 0x01;
inline constexpr std::uint64_t kCapsuleAddressRequest = 0x02;
inline constexpr std::uint64_t kCapsuleRouteAdvertisement = 0x03;

// "malformed capsule": every capsule parse failure wraps it.
extern const Error ErrMalformedCapsule;

struct AssignedAddress {
  std::uint64_t request_id = 0;
  IpPrefix prefix;
  bool operator==(const AssignedAddress&) const = default;
};

struct IpAddressRange {
  IpAddress start;
  IpAddress end;
  std::uint8_t protocol = 0;  // 0: any
  bool operator==(const IpAddressRange&) const = default;
};

Result<std::vector<AssignedAddress>> ParseAddressAssign(std::span<const std::uint8_t> payload);
Result<std::vector<IpAddressRange>> ParseRouteAdvertisement(std::span<const std::uint8_t> payload);

void AppendAddressAssign(http3::Bytes& out, std::span<const AssignedAddress> addresses);
void AppendRouteAdvertisement(http3::Bytes& out, std::span<const IpAddressRange> ranges);

}  // namespace norvale::orvik::connectip
