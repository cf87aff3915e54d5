// Packet checks and the "packet too big" messages: lengths and versions, and
// messages that a stack accepts (valid checksums, the quote, the MTU).
#include <gtest/gtest.h>

#include <vector>

#include "orvik/internal/connectip/ip_packet.h"
#include "orvik/internal/connectip/packet_too_big.h"

namespace norvale::orvik::connectip {
namespace {

using Packet = std::vector<std::uint8_t>;

// Builds IPv4 and IPv6 packets with consistent length fields, then checks that CheckPacket accepts
// them whole and rejects altered ones, and that ComposePacketTooBig turns them into well-formed
// ICMP messages or declines. The builders leave the IPv4 header checksum at zero, which
// CheckPacket does not look at. Composed messages go back through CheckPacket and the checksum
// functions, so the tests for both halves depend on each other.
Packet Ipv4(std::size_t total, std::uint8_t protocol = 17, std::uint8_t first_payload_byte = 0) {
  Packet p(total, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[6] = 0x40;  // DF
  p[8] = 64;
  p[9] = protocol;
  p[12] = 10, p[13] = 0, p[14] = 0, p[15] = 2;
  p[16] = 192, p[17] = 0, p[18] = 2, p[19] = 1;
  // The counting fill makes a quote copied from the wrong offset show up in the comparisons. The
  // first payload byte is overwritten afterwards because the ICMP cases use it as the message
  // type.
  for (std::size_t i = 20; i < total; ++i) p[i] = static_cast<std::uint8_t>(i);
  if (total > 20) p[20] = first_payload_byte;
  return p;
}

Packet Ipv6(std::size_t payload, std::uint8_t next = 17, std::uint8_t first_payload_byte = 0) {
  Packet p(40 + payload, 0);
  p[0] = 0x60;
  p[4] = static_cast<std::uint8_t>(payload >> 8);
  p[5] = static_cast<std::uint8_t>(payload);
  p[6] = next;
  p[7] = 64;
  p[8] = 0xfd, p[23] = 2;
  p[24] = 0x20, p[25] = 0x01, p[39] = 1;
  for (std::size_t i = 40; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i);
  if (payload > 0) p[40] = first_payload_byte;
  return p;
}

// Most failing cases change or remove one byte of a good packet, so a single check is at stake.
// Header nibble 4 means 16 bytes, under the minimum of 20, and nibble 15 means 60, past the end of
// 40. Total lengths 41 and 39 sit on either side of the true 40, since the match must be exact.
TEST(CheckPacketTest, AcceptsWholePacketsOnly) {
  struct Case {
    const char* name;
    Packet packet;
    bool ok;
  } cases[] = {
      {.name = "IPv4 header only", .packet = Ipv4(20), .ok = true},
      {.name = "IPv4 with payload", .packet = Ipv4(1200), .ok = true},
      {.name = "IPv6", .packet = Ipv6(100), .ok = true},
      {.name = "empty", .packet = {}, .ok = false},
      {.name = "version 5", .packet = [] { Packet p = Ipv4(40); p[0] = 0x55; return p; }(), .ok = false},
      {.name = "IPv4 shorter than a header", .packet = [] { Packet p = Ipv4(20); p.pop_back(); return p; }(), .ok = false},
      {.name = "IPv4 header length 4 words", .packet = [] { Packet p = Ipv4(40); p[0] = 0x44; return p; }(), .ok = false},
      {.name = "IPv4 header past the end", .packet = [] { Packet p = Ipv4(40); p[0] = 0x4f; return p; }(), .ok = false},
      {.name = "IPv4 total length too long", .packet = [] { Packet p = Ipv4(40); p[3] = 41; return p; }(), .ok = false},
      {.name = "IPv4 total length too short", .packet = [] { Packet p = Ipv4(40); p[3] = 39; return p; }(), .ok = false},
      {.name = "IPv6 payload length wrong", .packet = [] { Packet p = Ipv6(10); p[5] = 11; return p; }(), .ok = false},
      {.name = "IPv6 shorter than a header", .packet = Packet(39, 0x60), .ok = false},
  };
  for (const Case& c : cases) {
    auto got = CheckPacket(c.packet);
    EXPECT_EQ(got.ok(), c.ok) << c.name;
    if (!got.ok()) {
      EXPECT_TRUE(Is(got.error(), ErrMalformedPacket)) << c.name;
    }
  }
  auto v4 = CheckPacket(Ipv4(20));
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(v4->source, IpAddress::V4(10, 0, 0, 2));
  EXPECT_EQ(v4->destination, IpAddress::V4(192, 0, 2, 1));
}

std::uint16_t Be16(const Packet& p, std::size_t at) { return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]); }

TEST(PacketTooBigTest, Ipv4FragmentationNeeded) {
  Packet original = Ipv4(1300);
  Packet out(kMaxPacketTooBig);
  // 1163 is 0x048b, whose two bytes differ, so a swapped byte order in the MTU field would fail.
  std::size_t n = ComposePacketTooBig(original, 1163, out);
  // Outer header, ICMP header, then the quote: the original's 20-byte header plus 8 payload bytes,
  // 56 in all.
  ASSERT_EQ(n, 20u + 8 + 28);
  // The buffer must shrink to the message first, because CheckPacket rejects a 56-byte total
  // length in 1280 bytes.
  out.resize(n);
  ASSERT_TRUE(CheckPacket(out).ok());
  // Summing data that already contains its checksum gives 0xffff, which ChecksumFinish complements
  // to 0.
  EXPECT_EQ(ChecksumFinish(ChecksumAdd(0, {out.data(), 20})), 0) << "IP header checksum";
  EXPECT_EQ(ChecksumFinish(ChecksumAdd(0, {out.data() + 20, n - 20})), 0) << "ICMP checksum";
  EXPECT_EQ(out[9], 1);
  EXPECT_EQ(out[20], 3);
  EXPECT_EQ(out[21], 4);
  EXPECT_EQ(Be16(out, 26), 1163) << "next-hop MTU";
  EXPECT_TRUE(std::equal(out.begin() + 28, out.end(), original.begin())) << "quotes header and 8 bytes";
  EXPECT_TRUE(std::equal(out.begin() + 12, out.begin() + 16, original.begin() + 16));
  EXPECT_TRUE(std::equal(out.begin() + 16, out.begin() + 20, original.begin() + 12)) << "back to the sender";
}

TEST(PacketTooBigTest, Ipv6PacketTooBig) {
  Packet original = Ipv6(1400);
  Packet out(kMaxPacketTooBig);
  std::size_t n = ComposePacketTooBig(original, 1280, out);
  // The quote is cut to 1280 - 40 - 8 = 1232 of the 1400 + 40 original bytes, which fills the
  // buffer exactly, so no resize is needed here.
  ASSERT_EQ(n, kMaxPacketTooBig) << "quotes as much as fits the minimum MTU";
  ASSERT_TRUE(CheckPacket(out).ok());
  // Checksum over the pseudo-header and the message sums to zero.
  std::uint8_t pseudo[8] = {0, 0, static_cast<std::uint8_t>((n - 40) >> 8), static_cast<std::uint8_t>(n - 40), 0, 0, 0, 58};
  // Starts at offset 8 to take both addresses, 32 bytes. The three spans are all of even length,
  // so chaining them keeps the 16-bit words aligned.
  std::uint32_t sum = ChecksumAdd(0, {out.data() + 8, 32});
  sum = ChecksumAdd(sum, pseudo);
  sum = ChecksumAdd(sum, {out.data() + 40, n - 40});
  EXPECT_EQ(ChecksumFinish(sum), 0);
  EXPECT_EQ(out[40], 2);
  EXPECT_EQ(out[41], 0);
  EXPECT_EQ((out[44] << 24) | (out[45] << 16) | (out[46] << 8) | out[47], 1280);
  EXPECT_TRUE(std::equal(out.begin() + 48, out.end(), original.begin()));
}

// The zero-limit cases carry echo requests, which do get a message at 1200, so only the limit can
// suppress it. In the malformed case, clearing the low byte of 1300 (0x0514) leaves a total length
// of 1280, which no longer matches the packet.
TEST(PacketTooBigTest, NoneForIcmpErrorsOrMalformedPacketsOrNoLimit) {
  struct Case {
    const char* name;
    Packet packet;
    bool want_message;
    std::size_t mtu = 1200;
  } cases[] = {
      {.name = "IPv4 echo request", .packet = Ipv4(1300, 1, 8), .want_message = true},
      {.name = "IPv4 with a limit of 0", .packet = Ipv4(1300, 1, 8), .want_message = false, .mtu = 0},
      {.name = "IPv6 with a limit of 0", .packet = Ipv6(1300, 58, 128), .want_message = false, .mtu = 0},
      {.name = "IPv4 destination unreachable", .packet = Ipv4(1300, 1, 3), .want_message = false},
      {.name = "IPv6 echo request", .packet = Ipv6(1300, 58, 128), .want_message = true},
      {.name = "IPv6 packet too big", .packet = Ipv6(1300, 58, 2), .want_message = false},
      {.name = "malformed", .packet = [] { Packet p = Ipv4(1300); p[3] = 0; return p; }(), .want_message = false},
  };
  for (const Case& c : cases) {
    Packet out(kMaxPacketTooBig);
    EXPECT_EQ(ComposePacketTooBig(c.packet, c.mtu, out) > 0, c.want_message) << c.name;
  }
}

}  // namespace
}  // namespace norvale::orvik::connectip
