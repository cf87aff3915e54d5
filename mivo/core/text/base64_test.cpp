/*
 * Pins the exact spelling of both Base64 forms and of hexadecimal with fixed examples, then runs
 * generated byte strings through each Base64 encoder and back. The refusal tests also compare the
 * message text, so changing the wording or the order of the decoder's checks can break them.
 */
#include <gtest/gtest.h>

#include <random>

#include "mivo/core/text/base64.h"
#include "mivo/core/text/hex.h"

namespace mivo {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64Url, EncodesWithoutPadding) {
  EXPECT_EQ(base64url_encode(Bytes{0xFF}), "_w");
  EXPECT_EQ(base64url_encode(bytes_of("ab")), "YWI");
  EXPECT_EQ(base64url_encode(bytes_of("abc")), "YWJj");
  EXPECT_EQ(base64url_encode(Bytes{0xFB, 0xFF}), "-_8");
  // 30 bytes give 40 characters and the last 2 give 3.
  EXPECT_EQ(base64url_encode(Bytes(32, 0)).size(), 43u);
  EXPECT_EQ(base64url_encode(Bytes{}), "");
}

TEST(Base64Url, DecodeRefusals) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view want;
  };
  // "YWJj=" also has an invalid length of 5, so its case fixes that padding is checked first.
  const Case cases[] = {
      {.name = "trailing bits", .input = "_x", .want = "base64url has non-zero trailing bits"},
      {.name = "padding", .input = "YWJj=", .want = "base64url padding is not allowed"},
      {.name = "length", .input = "Y", .want = "base64url length is invalid"},
      {.name = "character", .input = "YW+j", .want = "invalid base64url character"},
  };
  for (const Case& c : cases) {
    const Checked<Bytes> got = base64url_decode(c.input);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.failure().text(), c.want) << c.name;
  }
  EXPECT_EQ(*base64url_decode("_w"), Bytes{0xFF});
  EXPECT_TRUE(base64url_decode("")->empty());
}

TEST(Base64Canonical, AcceptsOnlyWhatItWrites) {
  EXPECT_EQ(*base64_decode_canonical("YQ=="), bytes_of("a"));
  EXPECT_TRUE(base64_decode_canonical("")->empty());
  // Covers wrong total lengths, non-zero trailing bits ("YR=="), padding inside the text, too much
  // padding, and the URL alphabet, which is refused even when the padding is right.
  for (const std::string_view bad : {"YQ=", "YQ", "YR==", "YQ=A", "====", "-w==", "_w==", "Y===", "YWJj===="}) {
    const Checked<Bytes> got = base64_decode_canonical(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.failure().text(), "base64 is not canonical") << bad;
  }
  EXPECT_EQ(base64_encode_padded(Bytes{0xFB, 0xFF}), "+/8=");
}

TEST(Base64, RandomRoundTrips) {
  // The fixed seed repeats the same inputs on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // Lengths run from 0 to 39, which takes in the empty string and all three remainders modulo 3.
    Bytes b(rng() % 40);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    const std::string padded = base64_encode_padded(b);
    ASSERT_EQ(padded.size() % 4, 0u);
    ASSERT_EQ(*base64_decode_canonical(padded), b);
    ASSERT_EQ(*base64url_decode(base64url_encode(b)), b);
  }
}

TEST(Hex, LowerCase) {
  EXPECT_EQ(hex_encode_lower(Bytes{0x00, 0xAB, 0x7F, 0xFF}), "00ab7fff");
  EXPECT_EQ(hex_encode_lower(Bytes{}), "");
}

}  // namespace
}  // namespace mivo
