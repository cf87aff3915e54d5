// The ICMP message a packet that does not fit one datagram turns into: IPv4
// "fragmentation needed" (type 3 code 4) or ICMPv6 "packet too big" (type 2),
// addressed back to the packet's sender, quoting the packet and stating the
// MTU the tunnel can carry, so the sender's stack lowers its path MTU.
#pragma once
#include <cstdint>
#include <span>

namespace norvale::orvik::connectip {

// Room enough for any message ComposePacketTooBig writes (the IPv6 minimum MTU).
inline constexpr std::size_t kMaxPacketTooBig = 1280;

// Writes the message for `original` (a packet that passed CheckPacket) into
// `out` (at least kMaxPacketTooBig bytes) and returns its length; 0 when none
// is due (an ICMP error is never answered with another, and a limit of 0 is
// never stated).
std::size_t ComposePacketTooBig(std::span<const std::uint8_t> original, std::size_t mtu, std::span<std::uint8_t> out);

}  // namespace norvale::orvik::connectip
