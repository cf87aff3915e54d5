// Varints, frames, SETTINGS, capsules and datagram prefixes as they arrive
// off the wire: whole, in pieces, truncated, oversized and hostile.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvik/internal/http3/capsule.h"
#include "orvik/internal/http3/datagram.h"
#include "orvik/internal/http3/frame.h"
#include "orvik/internal/http3/h3_error.h"
#include "orvik/internal/http3/settings.h"
#include "orvik/internal/http3/varint.h"

namespace norvale::orvik::http3 {
namespace {

Bytes Hex(std::string_view hex) {
  Bytes out;
  // Two digits make one byte. With an odd number of digits the loop ends before the last one,
  // which is dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(VarintTest, EncodesAndDecodesTheRfcExamples) {
  struct Case {
    const char* name;
    std::string_view hex;
    std::uint64_t value;
  } cases[] = {
      {.name = "one byte", .hex = "25", .value = 37},
      {.name = "two bytes", .hex = "7bbd", .value = 15293},
      {.name = "four bytes", .hex = "9d7f3e7d", .value = 494878333},
      {.name = "eight bytes", .hex = "c2197c5eff14e88c", .value = 151288809941952652ull},
      {.name = "largest", .hex = "ffffffffffffffff", .value = kMaxVarint},
  };
  for (const Case& c : cases) {
    Bytes wire = Hex(c.hex);
    std::size_t pos = 0;
    EXPECT_EQ(ReadVarint(wire, &pos), c.value) << c.name;
    EXPECT_EQ(pos, wire.size()) << c.name;
    Bytes out;
    AppendVarint(out, c.value);
    // Writing gives the same bytes back only because each case above is in its shortest form, the
    // one AppendVarint picks.
    EXPECT_EQ(out, wire) << c.name;
  }
  // The two-byte form of 37 is valid too (not minimal).
  std::size_t pos = 0;
  // 0x40 announces two bytes and adds no value bits, so 0x25 alone gives 37. The temporary vector
  // lives until the end of the full expression, which is as long as the span over it is needed.
  EXPECT_EQ(ReadVarint(Hex("4025"), &pos), 37u);
}

TEST(VarintTest, TruncatedInputLeavesThePositionAlone) {
  // The empty input has no first byte to take a length from. The others announce 2, 4 and 8 bytes
  // and each hold one byte too few.
  for (std::string_view hex : {"", "40", "9d7f3e", "c2197c5eff14e8"}) {
    Bytes wire = Hex(hex);
    std::size_t pos = 0;
    EXPECT_EQ(ReadVarint(wire, &pos), std::nullopt) << hex;
    EXPECT_EQ(pos, 0u);
  }
}

// Holds copies of what the callbacks were given, so the checks do not depend on how long the spans
// stay valid. DATA bytes are joined without their frame borders, which makes the result comparable
// for every piece size.
struct Collected {
  std::vector<std::pair<std::uint64_t, Bytes>> frames;
  Bytes data;
};

// Cuts the input into pieces of the given size, the last one possibly shorter, and stops at the
// first error. The piece size must not be zero, or the loop would not advance; empty input feeds
// nothing and succeeds.
Error FeedAll(FrameReader& r, std::span<const std::uint8_t> in, Collected& out, std::size_t piece) {
  for (std::size_t i = 0; i < in.size(); i += piece) {
    auto chunk = in.subspan(i, std::min(piece, in.size() - i));
    Error err = r.Feed(
        chunk,
        [&](std::uint64_t type, std::span<const std::uint8_t> p) {
          out.frames.emplace_back(type, Bytes(p.begin(), p.end()));
          return Error();
        },
        [&](std::span<const std::uint8_t> d) {
          out.data.insert(out.data.end(), d.begin(), d.end());
          return Error();
        });
    if (err) return err;
  }
  return {};
}

TEST(FrameReaderTest, SameFramesWhateverThePieces) {
  Bytes wire;
  AppendFrame(wire, kFrameSettings, EncodeSettings({{.id = 0x33, .value = 1}}));
  AppendFrame(wire, 0x21, Bytes(300, 0xaa));  // grease: skipped
  AppendFrame(wire, kFrameHeaders, Bytes{1, 2, 3});
  AppendFrame(wire, kFrameData, Bytes(100, 7));
  AppendFrame(wire, kFrameGoaway, Bytes{});  // empty payload
  AppendFrame(wire, kFrameData, Bytes{});
  // One byte at a time cuts inside every longer varint, such as the two-byte lengths of 300 and
  // 100. Seven lets pieces straddle the border between one frame and the next.
  for (std::size_t piece : {wire.size(), std::size_t{1}, std::size_t{7}}) {
    FrameReader r;
    Collected got;
    ASSERT_FALSE(FeedAll(r, wire, got, piece)) << piece;
    // Six frames go in and three come out here: the grease frame is skipped, and the two DATA
    // frames go to the other callback, where the empty one adds nothing.
    ASSERT_EQ(got.frames.size(), 3u) << piece;
    EXPECT_EQ(got.frames[0].first, kFrameSettings);
    EXPECT_EQ(got.frames[1], (std::pair<std::uint64_t, Bytes>{kFrameHeaders, Bytes{1, 2, 3}}));
    EXPECT_EQ(got.frames[2].first, kFrameGoaway);
    EXPECT_EQ(got.data, Bytes(100, 7));
    EXPECT_TRUE(r.AtBoundary());
  }
}

TEST(FrameReaderTest, RefusesWhatHttp3Forbids) {
  struct Case {
    const char* name;
    Bytes wire;
    const Error* want;
  };
  Bytes reserved, big_settings, big_headers;
  AppendFrame(reserved, 0x06, Bytes{0});  // HTTP/2 PING
  AppendFrameHeader(big_settings, kFrameSettings, 1 << 20);  // no payload needed to refuse
  // Announces 65537 bytes, one more than 64 KiB, again with a header alone, so the refusal has to
  // come from the length and not from buffered data.
  AppendFrameHeader(big_headers, kFrameHeaders, (64 << 10) + 1);
  Case cases[] = {
      {.name = "reserved HTTP/2 type", .wire = reserved, .want = &ErrFrameUnexpected},
      {.name = "huge SETTINGS", .wire = big_settings, .want = &ErrExcessiveLoad},
      {.name = "huge HEADERS", .wire = big_headers, .want = &ErrExcessiveLoad},
  };
  for (const Case& c : cases) {
    FrameReader r;
    Collected got;
    Error err = FeedAll(r, c.wire, got, c.wire.size());
    EXPECT_TRUE(Is(err, *c.want)) << c.name << ": " << err.text();
    // The error must come before the frame callback runs, so that no part of a refused frame is
    // delivered.
    EXPECT_TRUE(got.frames.empty()) << c.name;
  }
}

TEST(FrameReaderTest, KnowsWhenAStreamEndsInsideAFrame) {
  Bytes wire;
  AppendFrame(wire, kFrameHeaders, Bytes{1, 2, 3});
  FrameReader r;
  Collected got;
  // The first two bytes are the type and the length 3, so the reader waits for a payload that does
  // not come. Feed has no error to report, since more bytes could still follow; only AtBoundary
  // tells a clean end of stream from a cut one.
  ASSERT_FALSE(FeedAll(r, std::span(wire).first(2), got, 2));
  EXPECT_FALSE(r.AtBoundary());
}

TEST(SettingsTest, ParsesStrictly) {
  struct Case {
    const char* name;
    Bytes payload;
    const Error* want;  // null: parses
    Settings settings;
  };
  // A case that names no want gets a null pointer from aggregate initialization and so takes the
  // parsing branch below. The grease id is 0x1f * 3 + 0x21 = 126, which needs two bytes on the
  // wire. In the truncated case 0x33 is a complete id, and it is the value that is absent.
  Case cases[] = {
      {.name = "ours",
       .payload = EncodeSettings({{.id = 0x33, .value = 1}, {.id = 0x276, .value = 1}}),
       .settings = {{.id = 0x33, .value = 1}, {.id = 0x276, .value = 1}}},
      {.name = "grease kept in order",
       .payload = EncodeSettings({{.id = 0x1f * 3 + 0x21, .value = 99}, {.id = 0x08, .value = 1}}),
       .settings = {{.id = 0x1f * 3 + 0x21, .value = 99}, {.id = 0x08, .value = 1}}},
      {.name = "empty", .payload = {}, .settings = {}},
      {.name = "duplicate", .payload = EncodeSettings({{.id = 0x33, .value = 1}, {.id = 0x33, .value = 1}}), .want = &ErrSettings},
      {.name = "HTTP/2 identifier", .payload = EncodeSettings({{.id = 0x04, .value = 100}}), .want = &ErrSettings},
      {.name = "datagram value 2", .payload = EncodeSettings({{.id = 0x33, .value = 2}}), .want = &ErrSettings},
      {.name = "truncated", .payload = {0x33}, .want = &ErrFrame},
  };
  for (const Case& c : cases) {
    auto got = ParseSettings(c.payload);
    if (c.want) {
      EXPECT_TRUE(Is(got.error(), *c.want)) << c.name << ": " << got.error().text();
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.settings) << c.name;
    }
  }
  Settings many;
  // The bound is inclusive, which makes 65 entries. Their ids run from 0x100 to 0x140, all
  // distinct and clear of the HTTP/2 and boolean ones, so no other check can fail before the count
  // does.
  for (std::uint64_t i = 0; i <= kMaxSettings; ++i) many.push_back({.id = 0x100 + i, .value = i});
  EXPECT_TRUE(Is(ParseSettings(EncodeSettings(many)).error(), ErrExcessiveLoad));
}

TEST(CapsuleTest, ReadsCapsulesInAnyPiecesAndBoundsThem) {
  Bytes wire;
  AppendCapsule(wire, 0x01, Bytes{9, 8, 7});
  // Type 0x4242 takes a four-byte varint and length 70 a two-byte one, so small pieces cut the
  // capsule's header as well as its payload.
  AppendCapsule(wire, 0x4242, Bytes(70, 1));
  AppendCapsule(wire, 0x00, Bytes{});
  // The first capsule is five bytes long: type, length and three of payload. Pieces of five
  // therefore end exactly with it, while the next capsule spreads over many pieces.
  for (std::size_t piece : {wire.size(), std::size_t{1}, std::size_t{5}}) {
    CapsuleReader r;
    std::vector<Capsule> got;
    for (std::size_t i = 0; i < wire.size(); i += piece) {
      ASSERT_FALSE(r.Feed(std::span(wire).subspan(i, std::min(piece, wire.size() - i)),
                          [&](std::uint64_t type, std::span<const std::uint8_t> p) {
                            got.push_back({.type = type, .payload = Bytes(p.begin(), p.end())});
                            return Error();
                          }));
    }
    EXPECT_EQ(got, (std::vector<Capsule>{{.type = 1, .payload = {9, 8, 7}},
                                         {.type = 0x4242, .payload = Bytes(70, 1)},
                                         {.type = 0, .payload = {}}}))
        << piece;
    EXPECT_TRUE(r.AtBoundary());
  }
  Bytes huge;
  AppendVarint(huge, 0x01);
  // One byte over the bound, with no payload behind it: the reader has to refuse on the announced
  // length, before it collects anything.
  AppendVarint(huge, kMaxCapsulePayload + 1);
  CapsuleReader r;
  EXPECT_TRUE(Is(r.Feed(huge, [](auto, auto) { return Error(); }), ErrExcessiveLoad));
}

TEST(CapsuleTest, SkipsUnwantedTypesWhateverTheirLength) {
  // Only type 0x01 is wanted; the others pass unbuffered, the bound applies
  // to what is kept.
  Bytes wire;
  // Twice the bound, so the feed succeeds only if the limit is not applied to a type the filter
  // turns down.
  AppendCapsule(wire, 0x2a, Bytes(kMaxCapsulePayload * 2, 0x55));
  AppendCapsule(wire, 0x01, Bytes{1, 2});
  // There is no payload to skip here, and the wanted capsule right behind it must still come
  // through whole.
  AppendCapsule(wire, 0x40, Bytes{});
  AppendCapsule(wire, 0x01, Bytes{3});
  for (std::size_t piece : {wire.size(), std::size_t{1}, std::size_t{4096}}) {
    CapsuleReader r(kMaxCapsulePayload, [](std::uint64_t type) { return type == 0x01; });
    std::vector<Capsule> got;
    for (std::size_t i = 0; i < wire.size(); i += piece) {
      ASSERT_FALSE(r.Feed(std::span(wire).subspan(i, std::min(piece, wire.size() - i)),
                          [&](std::uint64_t type, std::span<const std::uint8_t> p) {
                            got.push_back({.type = type, .payload = Bytes(p.begin(), p.end())});
                            return Error();
                          }));
    }
    EXPECT_EQ(got, (std::vector<Capsule>{{.type = 1, .payload = {1, 2}}, {.type = 1, .payload = {3}}})) << piece;
    EXPECT_TRUE(r.AtBoundary());
  }
  Bytes huge;
  AppendVarint(huge, 0x01);
  AppendVarint(huge, kMaxCapsulePayload + 1);
  CapsuleReader r(kMaxCapsulePayload, [](std::uint64_t type) { return type == 0x01; });
  EXPECT_TRUE(Is(r.Feed(huge, [](auto, auto) { return Error(); }), ErrExcessiveLoad)) << "a wanted one stays bounded";
}

TEST(DatagramTest, PrefixCarriesTheQuarterStreamIdAndContext) {
  std::uint8_t prefix[kMaxDatagramPrefix];
  // The ids are multiples of four because the prefix carries the id divided by four. They become
  // 0, 1, 100 and 2^38, which take 1, 1, 2 and 8 bytes, followed by one byte for context 0.
  for (std::uint64_t stream : {0ull, 4ull, 400ull, 1ull << 40}) {
    std::size_t n = WriteDatagramPrefix(prefix, stream, 0);
    Bytes wire(prefix, prefix + n);
    wire.push_back(0x45);
    auto got = ParseHttpDatagram(wire);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->stream_id, stream);
    EXPECT_EQ(got->context_id, 0u);
    EXPECT_EQ(Bytes(got->payload.begin(), got->payload.end()), Bytes{0x45});
  }
  EXPECT_TRUE(Is(ParseHttpDatagram(Bytes{}).error(), ErrDatagram));
  // The single zero byte is a complete quarter stream id, so what fails is the read of the context
  // id after it.
  EXPECT_TRUE(Is(ParseHttpDatagram(Bytes{0x00}).error(), ErrDatagram));
  // The first byte f0 announces eight bytes and leaves 0x30 as the top of the value, so the id is
  // 3 * 2^60. Two more bytes follow it, so the range is at fault and not a short input.
  EXPECT_TRUE(Is(ParseHttpDatagram(Hex("f0000000000000000000")).error(), ErrDatagram));  // quarter id >= 2^60
}

}  // namespace
}  // namespace norvale::orvik::http3
