// Header blocks through nghttp3's QPACK with no dynamic table: round trips,
// and a decoder that stays failed after its first error.
#include <gtest/gtest.h>

#include "orvik/internal/http3/h3_error.h"
#include "orvik/internal/http3/qpack.h"

namespace norvale::orvik::http3 {
namespace {

TEST(QpackTest, RoundTripsFieldsInOrder) {
  QpackEncoder enc;
  QpackDecoder dec;
  HeaderList fields = {{":method", "CONNECT"}, {":protocol", "cf-connect-ip"}, {":scheme", "https"},
                       {":authority", "masque.example:443"}, {":path", "/"}, {"capsule-protocol", "?1"},
                       {"x-empty", ""}, {"authorization", "secret"}};
  for (std::int64_t stream : {0, 4, 8}) {
    auto block = enc.Encode(stream, fields);
    ASSERT_TRUE(block.ok());
    auto got = dec.Decode(stream, *block);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, fields);
  }
}

TEST(QpackTest, AnyDecodeErrorIsFinal) {
  QpackEncoder enc;
  QpackDecoder dec;
  auto good = enc.Encode(0, {{":status", "200"}});
  ASSERT_TRUE(good.ok());
  // Required Insert Count 1: a reference into a table of capacity 0.
  auto bad = dec.Decode(0, Bytes{0x02, 0x00, 0x80});
  EXPECT_TRUE(Is(bad.error(), ErrQpackDecompression));
  auto after = dec.Decode(4, *good);
  EXPECT_TRUE(Is(after.error(), ErrQpackDecompression)) << "a failed decoder must stay failed";
}

TEST(QpackTest, RefusesTruncatedBlocksAndTableUpdates) {
  QpackEncoder enc;
  auto good = enc.Encode(0, {{"x-long", std::string(200, 'v')}});
  ASSERT_TRUE(good.ok());
  {
    QpackDecoder dec;
    EXPECT_TRUE(Is(dec.Decode(0, std::span(*good).first(good->size() - 5)).error(), ErrQpackDecompression));
  }
  {
    QpackDecoder dec;
    // "Set Dynamic Table Capacity 100" on the encoder stream.
    EXPECT_TRUE(Is(dec.ReadEncoderStream(Bytes{0x3f, 0x45}), ErrQpackEncoderStream));
  }
  {
    QpackDecoder dec(/*max_field_section_size=*/100);
    EXPECT_TRUE(Is(dec.Decode(0, *good).error(), ErrExcessiveLoad));
  }
}

}  // namespace
}  // namespace norvale::orvik::http3
