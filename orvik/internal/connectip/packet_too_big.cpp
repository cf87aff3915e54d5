// Building the IPv4 and IPv6 "packet too big" messages with valid checksums.
#include "orvik/internal/connectip/packet_too_big.h"

#include <algorithm>
#include <cstring>

#include "orvik/internal/connectip/ip_packet.h"

namespace norvale::orvik::connectip {

namespace {

constexpr std::uint8_t kProtoIcmp = 1;
constexpr std::uint8_t kProtoIcmpV6 = 58;
constexpr std::uint8_t kDefaultTtl = 64;

void Put16(std::uint8_t* p, std::size_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void Put32(std::uint8_t* p, std::size_t v) {
  Put16(p, (v >> 16) & 0xffff);
  Put16(p + 2, v & 0xffff);
}

// True for an ICMP error message, which must not cause another (RFC 1122
// §3.2.2, RFC 4443 §2.4).
bool IsIcmpError(std::span<const std::uint8_t> original) {
  if ((original[0] >> 4) == 4) {
    std::size_t header = std::size_t{original[0] & 0x0fu} * 4;
    if (original[9] != kProtoIcmp || original.size() <= header) return false;
    std::uint8_t type = original[header];
    return type != 0 && type != 8 && type != 13 && type != 14;  // not a query or reply
  }
  if (original[6] != kProtoIcmpV6 || original.size() <= kIpv6HeaderLength) return false;
  return original[kIpv6HeaderLength] < 128;
}

std::size_t ComposeV4(std::span<const std::uint8_t> original, std::size_t mtu, std::uint8_t* out) {
  std::size_t header = std::size_t{original[0] & 0x0fu} * 4;
  std::size_t quote = std::min(original.size(), header + 8);
  std::size_t total = kIpv4HeaderLength + 8 + quote;
  std::memset(out, 0, kIpv4HeaderLength + 8);
  out[0] = 0x45;
  Put16(out + 2, total);
  out[8] = kDefaultTtl;
  out[9] = kProtoIcmp;
  std::memcpy(out + 12, original.data() + 16, 4);  // from the unreachable destination
  std::memcpy(out + 16, original.data() + 12, 4);  // to the sender
  Put16(out + 10, ChecksumFinish(ChecksumAdd(0, {out, kIpv4HeaderLength})));
  std::uint8_t* icmp = out + kIpv4HeaderLength;
  icmp[0] = 3;  // destination unreachable
  icmp[1] = 4;  // fragmentation needed and DF set
  Put16(icmp + 6, std::min<std::size_t>(mtu, 0xffff));
  std::memcpy(icmp + 8, original.data(), quote);
  Put16(icmp + 2, ChecksumFinish(ChecksumAdd(0, {icmp, 8 + quote})));
  return total;
}

std::size_t ComposeV6(std::span<const std::uint8_t> original, std::size_t mtu, std::uint8_t* out) {
  std::size_t quote = std::min(original.size(), kMaxPacketTooBig - kIpv6HeaderLength - 8);
  std::size_t payload = 8 + quote;
  std::memset(out, 0, kIpv6HeaderLength + 8);
  out[0] = 0x60;
  Put16(out + 4, payload);
  out[6] = kProtoIcmpV6;
  out[7] = kDefaultTtl;
  std::memcpy(out + 8, original.data() + 24, 16);
  std::memcpy(out + 24, original.data() + 8, 16);
  std::uint8_t* icmp = out + kIpv6HeaderLength;
  icmp[0] = 2;  // packet too big
  Put32(icmp + 4, mtu);
  std::memcpy(icmp + 8, original.data(), quote);
  // Pseudo-header: addresses, upper-layer length, next header.
  std::uint8_t pseudo[8] = {};
  Put32(pseudo, payload);
  pseudo[7] = kProtoIcmpV6;
  std::uint32_t sum = ChecksumAdd(0, {out + 8, 32});
  sum = ChecksumAdd(sum, pseudo);
  sum = ChecksumAdd(sum, {icmp, payload});
  Put16(icmp + 2, ChecksumFinish(sum));
  return kIpv6HeaderLength + payload;
}

}  // namespace

std::size_t ComposePacketTooBig(std::span<const std::uint8_t> original, std::size_t mtu, std::span<std::uint8_t> out) {
  // A limit of 0 is no limit a sender could act on.
  if (mtu == 0 || out.size() < kMaxPacketTooBig || !CheckPacket(original).ok() || IsIcmpError(original)) return 0;
  if ((original[0] >> 4) == 4) return ComposeV4(original, mtu, out.data());
  return ComposeV6(original, mtu, out.data());
}

}  // namespace norvale::orvik::connectip
