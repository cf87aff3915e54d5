/*
 * Checks the JWK code against published RFC values, fresh OpenSSL keys and a table of malformed
 * texts. A recording host shows not just which failure comes back but whether the host was asked
 * at all, which pins the order of the range check and the curve check.
 */
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <array>
#include <string>
#include <vector>

#include "mivo/core/text/base64.h"
#include "mivo/core/wire/checks/public_jwk.h"
#include "mivo/testing/crypto/openssl_host_crypto.h"

namespace mivo {
namespace {

// A key that passes validation; other tests copy it and change one part, so that the changed part
// causes the failure.
const PublicJwk kRfc7517Key{.kty = "EC",
                            .crv = "P-256",
                            .x = "MKBCTNIcKUSDii11ySs3526iDZ8AiTo7Tu6KPAqv7D4",
                            .y = "4Etl6SRW2YiLUrN5vfvVHuhp7x8PxltmWWlbbM4IFyM"};

// Remembers every point the core asks about, then answers as OpenSSL does.
class RecordingCrypto final : public testing::OpenSslHostCrypto {
 public:
  bool p256_public_key_is_valid(P256Coordinate x, P256Coordinate y) const override {
    // Recorded before the answer is known, so refused points are counted too. Each entry is x
    // followed by y, 64 bytes.
    asked.emplace_back(x.begin(), x.end());
    asked.back().insert(asked.back().end(), y.begin(), y.end());
    // The qualified name calls the base version; an unqualified call would come back to this
    // override without end.
    return OpenSslHostCrypto::p256_public_key_is_valid(x, y);
  }
  // Mutable because the overridden method is const.
  mutable std::vector<Bytes> asked;
};

P256PublicPoint random_point() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and do not
  // compile in a function that must return one.
  EXPECT_NE(key, nullptr);
  // An uncompressed point is one format byte, then x and y of 32 bytes each: 65 in all.
  std::array<std::uint8_t, 65> encoded{};
  std::size_t size = 0;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size(), &size), 1);
  EVP_PKEY_free(key);
  EXPECT_EQ(size, 65u);
  P256PublicPoint point;
  // Skips the format byte, which leaves the 64 bytes of a P256PublicPoint.
  std::copy(encoded.begin() + 1, encoded.end(), point.begin());
  return point;
}

TEST(PublicJwk, ThumbprintOfRfc7517Key) {
  const testing::OpenSslHostCrypto crypto;
  EXPECT_EQ(jwk_thumbprint(kRfc7517Key, crypto), "cn-I_WNMClehiVp51i_0VpOENW1upEerA8sEam5hn-s");
}

// PublicJwk has no members for an RSA key, so this test hashes the canonical text directly. It
// covers only SHA-256 and the base64url step, not the way jwk_thumbprint builds its text.
TEST(PublicJwk, HashingStepOfRfc7638Example) {
  // RFC 7638 section 3.1: the canonical text of its RSA example key.
  const std::string canonical =
      R"({"e":"AQAB","kty":"RSA","n":"0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw"})";
  const testing::OpenSslHostCrypto crypto;
  EXPECT_EQ(base64url_encode(crypto.sha256(as_bytes(canonical))), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
}

TEST(PublicJwk, BuildThenValidateGivesThePointBack) {
  const testing::OpenSslHostCrypto crypto;
  // New keys on each pass vary the coordinate bytes, including leading zeros when they occur,
  // which must keep their full width.
  for (int i = 0; i < 16; ++i) {
    const P256PublicPoint point = random_point();
    const PublicJwk jwk = public_jwk_from_point(point);
    // 32 bytes are 256 bits; at 6 bits a character they need 43 characters without padding.
    EXPECT_EQ(jwk.x.size(), 43u);
    const Checked<P256PublicPoint> back = validate_public_jwk(jwk, crypto);
    ASSERT_TRUE(back.ok()) << back.failure().text();
    EXPECT_EQ(*back, point);
    const std::string thumbprint = jwk_thumbprint(jwk, crypto);
    EXPECT_EQ(thumbprint.size(), 43u);
    // A JWK built anew from the same point must get the same thumbprint.
    EXPECT_EQ(jwk_thumbprint(public_jwk_from_point(point), crypto), thumbprint);
  }
}

std::string encode32(const std::array<std::uint8_t, 32>& v) { return base64url_encode(v); }

TEST(PublicJwk, CoordinateAtTheFieldPrimeNeverReachesTheHost) {
  const RecordingCrypto crypto;
  PublicJwk jwk = kRfc7517Key;
  // The prime itself is the smallest value that must be refused. x and y are tried in turn, each
  // beside a valid partner, so both comparisons are covered.
  jwk.x = encode32(kP256FieldPrime);
  EXPECT_EQ(failure_text(validate_public_jwk(jwk, crypto)), "P-256 coordinate exceeds the field");
  jwk = kRfc7517Key;
  jwk.y = encode32(kP256FieldPrime);
  EXPECT_EQ(failure_text(validate_public_jwk(jwk, crypto)), "P-256 coordinate exceeds the field");
  // Both refusals happened before the host was asked.
  EXPECT_TRUE(crypto.asked.empty());

  // The control: a valid key does reach the recorder, so the empty list above means something.
  EXPECT_TRUE(validate_public_jwk(kRfc7517Key, crypto).ok());
  EXPECT_EQ(crypto.asked.size(), 1u);
}

TEST(PublicJwk, OffCurvePointFailsThroughTheHost) {
  const RecordingCrypto crypto;
  // Both coordinates are 1, well below the prime, so the range check passes. On y² = x³ - 3x + b
  // the point (1, 1) would need b = 3, which is not the constant of P-256.
  std::array<std::uint8_t, 32> one{};
  one[31] = 1;
  PublicJwk jwk = kRfc7517Key;
  jwk.x = encode32(one);
  jwk.y = encode32(one);
  EXPECT_EQ(failure_text(validate_public_jwk(jwk, crypto)), "point is not on P-256");
  EXPECT_EQ(crypto.asked.size(), 1u);
}

// Joins the parts without escaping them. extra goes in before the closing brace and must bring its
// own leading comma.
std::string jwk_text(std::string_view kty, std::string_view crv, std::string_view x, std::string_view y,
                     std::string_view extra = "") {
  return "{\"kty\":\"" + std::string(kty) + "\",\"crv\":\"" + std::string(crv) + "\",\"x\":\"" + std::string(x) +
         "\",\"y\":\"" + std::string(y) + "\"" + std::string(extra) + "}";
}

TEST(PublicJwk, ParseTextTable) {
  const std::string& x = kRfc7517Key.x;
  const std::string& y = kRfc7517Key.y;
  std::string padded = jwk_text("EC", "P-256", x, y);
  // Puts spaces before the closing brace until the text has 1025 bytes, one above the limit. JSON
  // allows them there, so the size is the only reason to refuse it.
  padded.insert(padded.size() - 1, std::string(1025 - padded.size(), ' '));
  struct Case {
    std::string name;
    std::string input;
    std::string_view want;
  };
  // The array form lists the values in the order of wire_members and must have all four. The rows
  // for padding, 31 bytes and the field prime each spoil only x, so they reach successive checks:
  // the base64url decoder, the length and the range.
  const Case cases[] = {
      {.name = "valid", .input = jwk_text("EC", "P-256", x, y), .want = ""},
      {.name = "members in another order", .input = "{\"y\":\"" + y + "\",\"x\":\"" + x + R"(","crv":"P-256","kty":"EC"})",
       .want = ""},
      {.name = "array form", .input = "[\"EC\",\"P-256\",\"" + x + "\",\"" + y + "\"]", .want = ""},
      {.name = "array one short", .input = "[\"EC\",\"P-256\",\"" + x + "\"]", .want = "JSON does not match its schema"},
      {.name = "private part d",
       .input = jwk_text("EC", "P-256", x, y, ",\"d\":\"AAAA\""),
       .want = "JSON does not match its schema"},
      {.name = "1025 bytes", .input = padded, .want = "JSON document exceeds its size limit"},
      {.name = "RSA", .input = jwk_text("RSA", "P-256", x, y), .want = "only public P-256 EC keys are supported"},
      {.name = "lower-case ec", .input = jwk_text("ec", "P-256", x, y), .want = "only public P-256 EC keys are supported"},
      {.name = "P-384", .input = jwk_text("EC", "P-384", x, y), .want = "only public P-256 EC keys are supported"},
      {.name = "padded x", .input = jwk_text("EC", "P-256", x + "=", y), .want = "base64url padding is not allowed"},
      {.name = "31-byte x",
       .input = jwk_text("EC", "P-256", base64url_encode(std::vector<std::uint8_t>(31, 1)), y),
       .want = "JWK coordinate must be 32 bytes"},
      {.name = "x at p", .input = jwk_text("EC", "P-256", encode32(kP256FieldPrime), y),
       .want = "P-256 coordinate exceeds the field"},
  };
  // A real curve check is used, so the rows that expect success need a point that lies on P-256.
  const testing::OpenSslHostCrypto crypto;
  for (const Case& c : cases) {
    EXPECT_EQ(failure_text(parse_public_jwk_text(c.input, crypto)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace mivo
