/*
 * Converts IP addresses between text and bytes through inet_pton and inet_ntop, trying IPv4 before
 * IPv6 and reducing mapped IPv6 to IPv4 so that equal addresses compare equal.
 */
#include "mivo/core/wire/paid/ip_literal.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace mivo {

IpAddress ip_parse_canonical(std::string_view text) {
  IpAddress out;
  // The bound comes before any parsing; 45 bytes hold the longest IPv6 text.
  if (text.empty() || text.size() > 45) return out;
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return out;
  char input[46];
  std::memcpy(input, text.data(), text.size());
  input[text.size()] = '\0';
  // Fills the first four bytes; the rest stay zero, which operator== relies on because it compares
  // all 16.
  if (inet_pton(AF_INET, input, out.bytes.data()) == 1) {
    out.family = IpAddress::Family::v4;
    return out;
  }
  std::array<std::uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, input, v6.data()) != 1) return out;
  static constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), v6.begin())) {
    std::copy(v6.begin() + 12, v6.end(), out.bytes.begin());
    out.family = IpAddress::Family::v4;
  } else {
    out.bytes = v6;
    out.family = IpAddress::Family::v6;
  }
  return out;
}

std::optional<std::string> ip_address_text(const IpAddress& address) {
  if (!address.valid()) return std::nullopt;
  char output[INET6_ADDRSTRLEN];
  const int family = address.family == IpAddress::Family::v4 ? AF_INET : AF_INET6;
  if (inet_ntop(family, address.bytes.data(), output, sizeof output) == nullptr) return std::nullopt;
  return std::string(output);
}

}  // namespace mivo
