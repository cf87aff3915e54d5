// Packet checks: version, header and length.
#include "orvik/internal/connectip/ip_packet.h"

namespace norvale::orvik::connectip {

// Validates a packet by its version nibble, header size and length field before copying out any
// address, and computes the Internet checksum in two stages. CheckPacket tests the size before it
// reads at fixed offsets, so truncated input ends in an error instead of an out-of-range read.
// ChecksumAdd hands a folded partial sum from one span to the next, and ChecksumFinish complements
// it once at the end.
const Error ErrMalformedPacket = Error::Sentinel("malformed packet");

namespace {
std::size_t Be16(std::span<const std::uint8_t> p, std::size_t at) {
  return (std::size_t{p[at]} << 8) | p[at + 1];
}
}  // namespace

Result<PacketAddresses> CheckPacket(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return Errorf("{}: empty", ErrMalformedPacket);
  std::uint8_t version = packet[0] >> 4;
  if (version == 4) {
    if (packet.size() < kIpv4HeaderLength) return Errorf("{}: {} bytes is shorter than an IPv4 header", ErrMalformedPacket, packet.size());
    // The low nibble counts 4-byte words: 0x45 gives 20, while 0x4f gives 60 and fails below for a
    // 40-byte packet.
    std::size_t header = std::size_t{packet[0] & 0x0fu} * 4;
    std::size_t total = Be16(packet, 2);
    if (header < kIpv4HeaderLength || header > packet.size()) return Errorf("{}: IPv4 header length {}", ErrMalformedPacket, header);
    if (total != packet.size() || total < header)
      return Errorf("{}: IPv4 total length {} in a {}-byte packet", ErrMalformedPacket, total, packet.size());
    return PacketAddresses{.source = IpAddress::FromBytes(4, packet.subspan(12, 4)),
                           .destination = IpAddress::FromBytes(4, packet.subspan(16, 4))};
  }
  if (version == 6) {
    if (packet.size() < kIpv6HeaderLength) return Errorf("{}: {} bytes is shorter than an IPv6 header", ErrMalformedPacket, packet.size());
    std::size_t payload = Be16(packet, 4);
    if (kIpv6HeaderLength + payload != packet.size())
      return Errorf("{}: IPv6 payload length {} in a {}-byte packet", ErrMalformedPacket, payload, packet.size());
    return PacketAddresses{.source = IpAddress::FromBytes(6, packet.subspan(8, 16)),
                           .destination = IpAddress::FromBytes(6, packet.subspan(24, 16))};
  }
  return Errorf("{}: IP version {}", ErrMalformedPacket, version);
}

std::uint32_t ChecksumAdd(std::uint32_t sum, std::span<const std::uint8_t> data) {
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += (std::uint32_t{data[i]} << 8) | data[i + 1];
  // An odd last byte becomes the high half of a zero-padded word, so only the final span of a
  // chained sum may have odd length.
  if (i < data.size()) sum += std::uint32_t{data[i]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}

std::uint16_t ChecksumFinish(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xffff);
}

}  // namespace norvale::orvik::connectip
