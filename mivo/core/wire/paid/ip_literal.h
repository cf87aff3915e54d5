// The one parser of IP-address literals the paid evidence uses: the overriding
// look-up address and the evidence's address comparisons both read through it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mivo {

// An address parsed from text: IPv4 (4 bytes used) or IPv6, or invalid.
struct IpAddress {
  enum class Family : std::uint8_t { invalid, v4, v6 };
  Family family = Family::invalid;
  std::array<std::uint8_t, 16> bytes{};
  bool valid() const { return family != Family::invalid; }
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// A text that is empty or above 45 bytes is invalid without parsing; otherwise
// only the standard numeric forms are taken (inet_pton: no resolver, no short,
// hexadecimal or octal IPv4, no brackets, port or zone). An IPv4-mapped IPv6
// address comes back as IPv4; an IPv4-compatible one stays IPv6.
IpAddress ip_parse_canonical(std::string_view text);

// The standard text of a valid address: IPv4 dotted decimal, IPv6 in RFC 5952
// form (inet_ntop). Nothing for an invalid one.
std::optional<std::string> ip_address_text(const IpAddress& address);

}  // namespace mivo
