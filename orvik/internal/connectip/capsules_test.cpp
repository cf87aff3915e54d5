// ADDRESS_ASSIGN and ROUTE_ADVERTISEMENT payloads: well-formed lists, and the
// malformed ones that must abort the stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvik/internal/connectip/capsules.h"

namespace norvale::orvik::connectip {
namespace {

// Runs the capsule parsers and IpPrefix::Contains over tables of cases. Payloads are written as
// spaced hex, which this helper turns into bytes. A well-formed row is checked in both directions:
// the payload must parse to the wanted list, and that list must encode back to the same payload. A
// malformed row has to fail with an error that wraps ErrMalformedCapsule, and its wanted list
// stays empty and unused.
http3::Bytes Hex(std::string_view hex) {
  http3::Bytes out;
  // Each pass takes one byte of two digits, after skipping the spaces in front of it. In "04 ac10"
  // the index goes from 0 to 2, moves past the space to 3, then reads "ac" and "10".
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    while (hex[i] == ' ') ++i;
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The 14 bytes between first and last stay zero, so V6(0xfd, 1) is fd00::1.
IpAddress V6(std::uint8_t first, std::uint8_t last) {
  IpAddress a{.version = 6};
  a.bytes[0] = first;
  a.bytes[15] = last;
  return a;
}

// The prefix rows sit one above each limit: 0x21 is 33 for IPv4 and 0x81 is 129 for IPv6. In the
// last row, 0x40 announces a two-byte varint whose second byte is absent.
TEST(AddressAssignTest, ReadsTheTable) {
  struct Case {
    const char* name;
    std::string_view hex;
    std::vector<AssignedAddress> want;
    bool malformed = false;
  } cases[] = {
      {.name = "empty list", .hex = "", .want = {}},
      {.name = "one IPv4 address",
       .hex = "00 04 ac100001 20",
       .want = {{.request_id = 0, .prefix = {.address = IpAddress::V4(172, 16, 0, 1), .length = 32}}}},
      {.name = "IPv4 and IPv6",
       .hex = "07 04 0a000000 08 01 06 fd000000000000000000000000000001 80",
       .want = {{.request_id = 7, .prefix = {.address = IpAddress::V4(10, 0, 0, 0), .length = 8}},
                {.request_id = 1, .prefix = {.address = V6(0xfd, 1), .length = 128}}}},
      {.name = "version 5", .hex = "00 05 ac100001 20", .malformed = true},
      {.name = "IPv4 prefix 33", .hex = "00 04 ac100001 21", .malformed = true},
      {.name = "IPv6 prefix 129", .hex = "00 06 fd000000000000000000000000000001 81", .malformed = true},
      {.name = "cut in the address", .hex = "00 04 ac10", .malformed = true},
      {.name = "missing prefix length", .hex = "00 04 ac100001", .malformed = true},
      {.name = "cut in the request id", .hex = "40", .malformed = true},
  };
  for (const Case& c : cases) {
    auto got = ParseAddressAssign(Hex(c.hex));
    if (c.malformed) {
      // ASSERT, not EXPECT, because the next line reads the error, which exists only if parsing
      // failed.
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_TRUE(Is(got.error(), ErrMalformedCapsule)) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
    http3::Bytes wire;
    AppendAddressAssign(wire, c.want);
    // The bytes can match only because the table writes its request ids in the shortest varint
    // form, one byte each.
    EXPECT_EQ(wire, Hex(c.hex)) << c.name;
  }
}

TEST(RouteAdvertisementTest, ReadsTheTable) {
  const IpAddress zero = IpAddress::V4(0, 0, 0, 0), ones = IpAddress::V4(255, 255, 255, 255);
  struct Case {
    const char* name;
    std::string_view hex;
    std::vector<IpAddressRange> want;
    bool malformed = false;
  } cases[] = {
      {.name = "empty list", .hex = "", .want = {}},
      {.name = "all of IPv4", .hex = "04 00000000 ffffffff 00", .want = {{.start = zero, .end = ones, .protocol = 0}}},
      {.name = "single address", .hex = "04 0a000001 0a000001 11",
       .want = {{.start = IpAddress::V4(10, 0, 0, 1), .end = IpAddress::V4(10, 0, 0, 1), .protocol = 17}}},
      {.name = "sorted by version, protocol, start",
       .hex = "04 0a000000 0a0000ff 00 04 0b000000 0b0000ff 00 04 00000000 ffffffff 06 "
              "06 00000000000000000000000000000000 ffffffffffffffffffffffffffffffff 00",
       .want = {{.start = IpAddress::V4(10, 0, 0, 0), .end = IpAddress::V4(10, 0, 0, 255)},
                {.start = IpAddress::V4(11, 0, 0, 0), .end = IpAddress::V4(11, 0, 0, 255)},
                {.start = zero, .end = ones, .protocol = 6},
                {.start = V6(0, 0), .end = [] { IpAddress a{.version = 6}; a.bytes.fill(0xff); return a; }()}}},
      {.name = "end before start", .hex = "04 0a000002 0a000001 00", .malformed = true},
      {.name = "overlap", .hex = "04 0a000000 0a0000ff 00 04 0a0000ff 0a0001ff 00", .malformed = true},
      {.name = "starts out of order", .hex = "04 0b000000 0b0000ff 00 04 0a000000 0a0000ff 00", .malformed = true},
      {.name = "protocols out of order", .hex = "04 0a000000 0a0000ff 11 04 0b000000 0b0000ff 06", .malformed = true},
      {.name = "IPv6 before IPv4",
       .hex = "06 00000000000000000000000000000000 00000000000000000000000000000001 00 04 00000000 ffffffff 00",
       .malformed = true},
      {.name = "version 0", .hex = "00 00000000 ffffffff 00", .malformed = true},
      {.name = "cut in the end address", .hex = "04 00000000 ffff", .malformed = true},
      {.name = "missing protocol", .hex = "04 00000000 ffffffff", .malformed = true},
  };
  for (const Case& c : cases) {
    auto got = ParseRouteAdvertisement(Hex(c.hex));
    if (c.malformed) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_TRUE(Is(got.error(), ErrMalformedCapsule)) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    // Compares the protocol as well as both addresses. Rows that name no protocol expect the
    // default of 0.
    EXPECT_EQ(*got, c.want) << c.name;
    http3::Bytes wire;
    AppendRouteAdvertisement(wire, c.want);
    EXPECT_EQ(wire, Hex(c.hex)) << c.name;
  }
}

// The /25 rows test a prefix that ends inside a byte: 127 is 0x7f with its top bit clear, like the
// prefix, while 128 is 0x80. A zero-length prefix takes any address of its own version, but none
// of the other.
TEST(IpPrefixTest, Contains) {
  struct Case {
    const char* name;
    IpPrefix prefix;
    IpAddress address;
    bool want;
  } cases[] = {
      {.name = "host match", .prefix = {IpAddress::V4(10, 0, 0, 1), 32}, .address = IpAddress::V4(10, 0, 0, 1), .want = true},
      {.name = "host miss", .prefix = {IpAddress::V4(10, 0, 0, 1), 32}, .address = IpAddress::V4(10, 0, 0, 2), .want = false},
      {.name = "odd prefix in", .prefix = {IpAddress::V4(10, 0, 0, 0), 25}, .address = IpAddress::V4(10, 0, 0, 127), .want = true},
      {.name = "odd prefix out", .prefix = {IpAddress::V4(10, 0, 0, 0), 25}, .address = IpAddress::V4(10, 0, 0, 128), .want = false},
      {.name = "zero prefix", .prefix = {IpAddress::V4(0, 0, 0, 0), 0}, .address = IpAddress::V4(8, 8, 8, 8), .want = true},
      {.name = "other version", .prefix = {IpAddress::V4(0, 0, 0, 0), 0}, .address = V6(0xfd, 1), .want = false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.prefix.Contains(c.address), c.want) << c.name;
}

}  // namespace
}  // namespace norvale::orvik::connectip
