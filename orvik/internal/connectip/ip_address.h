// IP addresses, prefixes and ranges as RFC 9484 carries them: a version byte
// followed by 4 or 16 address bytes. Shared by the capsules, the packet checks
// and the ICMP messages the tunnel gives back to the device.
#pragma once
#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>

namespace norvale::orvik::connectip {

struct IpAddress {
  std::uint8_t version = 4;  // 4 or 6
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first 4

  std::size_t size() const { return version == 4 ? 4 : 16; }
  std::span<const std::uint8_t> span() const { return {bytes.data(), size()}; }
  auto operator<=>(const IpAddress&) const = default;

  static IpAddress V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return {.version = 4, .bytes = {a, b, c, d}};
  }
  static IpAddress FromBytes(std::uint8_t version, std::span<const std::uint8_t> b);
  std::string String() const;
};

struct IpPrefix {
  IpAddress address;
  std::uint8_t length = 0;  // bits

  bool Contains(const IpAddress& a) const;
  bool operator==(const IpPrefix&) const = default;
};

}  // namespace norvale::orvik::connectip
