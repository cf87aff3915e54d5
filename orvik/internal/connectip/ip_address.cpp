// Address comparison and text for logs.
#include "orvik/internal/connectip/ip_address.h"

#include <arpa/inet.h>

#include <algorithm>

namespace norvale::orvik::connectip {

// Builds addresses from raw bytes, copying no more than the version holds and leaving the rest
// zero, prints them, and tests whether a prefix covers one.
IpAddress IpAddress::FromBytes(std::uint8_t version, std::span<const std::uint8_t> b) {
  IpAddress a;
  a.version = version;
  std::copy_n(b.begin(), std::min(b.size(), a.size()), a.bytes.begin());
  return a;
}

std::string IpAddress::String() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(version == 4 ? AF_INET : AF_INET6, bytes.data(), text, sizeof text);
  return text;
}

bool IpPrefix::Contains(const IpAddress& a) const {
  if (a.version != address.version) return false;
  std::size_t bits = std::min<std::size_t>(length, a.size() * 8);
  std::size_t whole = bits / 8;
  if (!std::equal(a.bytes.begin(), a.bytes.begin() + whole, address.bytes.begin())) return false;
  std::size_t rest = bits % 8;
  // Also keeps a full-length prefix from reading past the address: an IPv6 /128 has whole at 16.
  if (rest == 0) return true;
  // For a /25, rest is 1 and the mask is 0x80.
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a.bytes[whole] & mask) == (address.bytes[whole] & mask);
}

}  // namespace norvale::orvik::connectip
