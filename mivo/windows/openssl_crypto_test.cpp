/*
 * Checks the OpenSSL-backed primitives against published vectors and against inputs built to break
 * one rule at a time. Hex constants become byte arrays through hex, and concat joins two of them
 * into a point or a signature. Random output has no expected value, so its test compares draws
 * with each other and with zeros.
 */
#include "mivo/windows/openssl_crypto.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace mivo::windows {
namespace {

// Turns two digits into one byte, "6b" into 107. A wrong length is reported as a test failure, and
// the second loop condition keeps the reads inside the text even then.
template <std::size_t N>
std::array<std::uint8_t, N> hex(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(text.size(), 2 * N) << text;
  for (std::size_t i = 0; i < N && 2 * i + 1 < text.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(std::stoi(std::string(text.substr(2 * i, 2)), nullptr, 16));
  }
  return out;
}

// Gives the layouts es256_verify takes: X then Y for a point, r then s for a signature.
template <std::size_t A, std::size_t B>
std::array<std::uint8_t, A + B> concat(const std::array<std::uint8_t, A>& a, const std::array<std::uint8_t, B>& b) {
  std::array<std::uint8_t, A + B> out{};
  std::copy(a.begin(), a.end(), out.begin());
  std::copy(b.begin(), b.end(), out.begin() + A);
  return out;
}

// The P-256 base point, field prime and group order (FIPS 186-4, D.1.2.3).
const auto kGx = hex<32>("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
const auto kGy = hex<32>("4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
// Spelled out separately from kFieldPrime, so the rows at the prime also test that array.
const auto kPrime = hex<32>("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
// The order n bounds r and s, whereas the prime bounds coordinates; n is the smaller of the two.
const auto kOrder = hex<32>("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");

// The P-256 / SHA-256 key and signatures of RFC 6979, A.2.5.
const auto kUx = hex<32>("60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6");
const auto kUy = hex<32>("7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
const auto kSampleR = hex<32>("efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716");
const auto kSampleS = hex<32>("f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");
const auto kTestR = hex<32>("f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367");
const auto kTestS = hex<32>("019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083");

TEST(OpensslHostCrypto, Sha256Vectors) {
  OpensslHostCrypto crypto;
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  // The 56-byte input needs a second block, because 56 bytes, one padding byte and the 8-byte
  // length make 65, one more than a block holds. The million bytes fill 15625 blocks exactly, so
  // the padding takes a block of its own.
  const Case cases[] = {
      {.name = "empty", .input = "", .want = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {.name = "abc", .input = "abc", .want = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {.name = "two blocks",
       .input = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       .want = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {.name = "a million a", .input = std::string(1'000'000, 'a'),
       .want = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto.sha256(as_bytes(c.input)), hex<32>(c.want)) << c.name;
  }
}

TEST(OpensslHostCrypto, PointCheck) {
  OpensslHostCrypto crypto;
  // For a given X only Y and p - Y lie on the curve. Flipping the lowest bit turns the last byte
  // from f5 to f4, which is neither.
  auto off_curve = kGy;
  off_curve[31] ^= 1;
  // X = 0 would need Y squared to equal the curve's constant b, which is not 0, so (0, 0) is off
  // the curve.
  const std::array<std::uint8_t, 32> zero{};
  std::array<std::uint8_t, 32> all_ones{};
  // 2^256 - 1, the largest value 32 bytes can hold and above both p and n.
  all_ones.fill(0xff);
  // p - Gy: the negated base point, on the curve.
  const auto negated_gy = hex<32>("b01cbd1c01e58065711814b583f061e9d431cca994cea1313449bf97c840ae0a");
  struct Case {
    std::string name;
    std::array<std::uint8_t, 32> x;
    std::array<std::uint8_t, 32> y;
    bool want;
  };
  // Apart from the zero point, each refused row keeps one coordinate of the base point and spoils
  // the other, so X and Y are each tested at p and above it.
  const Case cases[] = {
      {.name = "base point", .x = kGx, .y = kGy, .want = true},
      {.name = "negated base point", .x = kGx, .y = negated_gy, .want = true},
      {.name = "RFC 6979 key", .x = kUx, .y = kUy, .want = true},
      {.name = "off the curve", .x = kGx, .y = off_curve, .want = false},
      {.name = "zero point", .x = zero, .y = zero, .want = false},
      {.name = "X equal to p", .x = kPrime, .y = kGy, .want = false},
      {.name = "X above p", .x = all_ones, .y = kGy, .want = false},
      {.name = "Y equal to p", .x = kGx, .y = kPrime, .want = false},
      {.name = "Y above p", .x = kGx, .y = all_ones, .want = false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto.p256_public_key_is_valid(c.x, c.y), c.want) << c.name;
  }
}

TEST(OpensslHostCrypto, Es256Verify) {
  OpensslHostCrypto crypto;
  const std::array<std::uint8_t, 32> zero{};
  std::array<std::uint8_t, 32> all_ones{};
  all_ones.fill(0xff);
  // Changes the first byte from f7 to 77. The value stays between 1 and n - 1, so the refusal must
  // come from the signature equation, not from a range check.
  auto flipped_s = kSampleS;
  flipped_s[0] ^= 0x80;
  // Still below the prime, so this key gets past the coordinate range test and fails as a point.
  auto off_curve = kUy;
  off_curve[31] ^= 1;
  const auto key = concat(kUx, kUy);
  struct Case {
    std::string name;
    std::array<std::uint8_t, 64> point;
    std::string message;
    std::array<std::uint8_t, 64> signature;
    bool want;
  };
  // The first two rows are genuine signatures and the others alter the first one's message,
  // signature or key. The base point in "other key" is a valid key, so that row fails on the
  // signature itself. The last six rows put r and s in turn at 0, n and above n, just outside the
  // permitted range of 1 to n - 1.
  const Case cases[] = {
      {.name = "sample", .point = key, .message = "sample", .signature = concat(kSampleR, kSampleS), .want = true},
      {.name = "test", .point = key, .message = "test", .signature = concat(kTestR, kTestS), .want = true},
      {.name = "other message", .point = key, .message = "samplf", .signature = concat(kSampleR, kSampleS), .want = false},
      {.name = "signature of another message", .point = key, .message = "sample", .signature = concat(kTestR, kTestS),
       .want = false},
      {.name = "s changed", .point = key, .message = "sample", .signature = concat(kSampleR, flipped_s), .want = false},
      {.name = "other key", .point = concat(kGx, kGy), .message = "sample", .signature = concat(kSampleR, kSampleS),
       .want = false},
      {.name = "key off the curve", .point = concat(kUx, off_curve), .message = "sample",
       .signature = concat(kSampleR, kSampleS), .want = false},
      {.name = "zero key", .point = concat(zero, zero), .message = "sample", .signature = concat(kSampleR, kSampleS),
       .want = false},
      {.name = "r of 0", .point = key, .message = "sample", .signature = concat(zero, kSampleS), .want = false},
      {.name = "s of 0", .point = key, .message = "sample", .signature = concat(kSampleR, zero), .want = false},
      {.name = "r equal to n", .point = key, .message = "sample", .signature = concat(kOrder, kSampleS), .want = false},
      {.name = "s equal to n", .point = key, .message = "sample", .signature = concat(kSampleR, kOrder), .want = false},
      {.name = "r above n", .point = key, .message = "sample", .signature = concat(all_ones, kSampleS), .want = false},
      {.name = "s above n", .point = key, .message = "sample", .signature = concat(kSampleR, all_ones), .want = false},
  };
  for (const auto& c : cases) {
    // The row's name is printed on failure, since the byte arrays alone would not tell which case
    // broke.
    EXPECT_EQ(crypto.es256_verify(c.point, as_bytes(c.message), c.signature), c.want) << c.name;
  }
}

TEST(OpensslHostCrypto, FillRandomFillsEveryByte) {
  OpensslHostCrypto crypto;
  // Two 64-byte draws that agree, or a draw that leaves the zeroed buffer as it
  // was, would mean the buffer was not filled.
  std::array<std::uint8_t, 64> a{};
  std::array<std::uint8_t, 64> b{};
  crypto.fill_random(a);
  crypto.fill_random(b);
  // Two honest draws of 512 bits agree with probability 2^-512, so this does not fail by chance.
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<std::uint8_t, 64>{}));
  std::array<std::uint8_t, 0> empty{};
  // An empty buffer is a valid request; there is nothing to compare, and a throw would fail the
  // test.
  crypto.fill_random(empty);
}

}  // namespace
}  // namespace mivo::windows
