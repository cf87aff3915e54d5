/*
 * Converts between a raw public point and its JWK. Reading runs from bounded JSON decoding through
 * the key type and the coordinate lengths to the point checks, and stops at the first failure. The
 * thumbprint hashes the strings as given and does not validate the key.
 */
#include "mivo/core/wire/checks/public_jwk.h"

#include <span>

#include "mivo/core/json/bounded.h"
#include "mivo/core/json/json_string.h"
#include "mivo/core/text/base64.h"
#include "mivo/core/wire/decode.h"

namespace mivo {

PublicJwk public_jwk_from_point(const P256PublicPoint& point) {
  const ByteView bytes(point);
  return {.kty = "EC", .crv = "P-256", .x = base64url_encode(bytes.first(32)), .y = base64url_encode(bytes.last(32))};
}

namespace {

Checked<Bytes> decode_coordinate(std::string_view text) {
  Checked<Bytes> bytes = base64url_decode(text);
  if (!bytes) return bytes;
  // validate_public_jwk builds fixed 32-byte spans over the result, so a shorter value would be
  // read past its end.
  if (bytes->size() != 32) return Failure{"JWK coordinate must be 32 bytes"};
  return bytes;
}

}  // namespace

Checked<P256PublicPoint> validate_public_jwk(const PublicJwk& jwk, const HostCrypto& crypto) {
  if (jwk.kty != "EC" || jwk.crv != "P-256") return Failure{"only public P-256 EC keys are supported"};
  Checked<Bytes> x = decode_coordinate(jwk.x);
  if (!x) return x.failure();
  Checked<Bytes> y = decode_coordinate(jwk.y);
  if (!y) return y.failure();
  // The spans borrow from x and y, which live until the return; the resulting point is a copy.
  return p256_check_public_point(crypto, std::span<const std::uint8_t, 32>(x->data(), 32),
                                 std::span<const std::uint8_t, 32>(y->data(), 32));
}

Checked<PublicJwk> json_decode_public_jwk(std::string_view bytes) {
  return wire::json_decode_document<PublicJwk>(bytes, limits::kPublicJwk);
}

Checked<P256PublicPoint> parse_public_jwk_text(std::string_view text, const HostCrypto& crypto) {
  Checked<PublicJwk> jwk = json_decode_public_jwk(text);
  if (!jwk) return jwk.failure();
  return validate_public_jwk(*jwk, crypto);
}

std::string jwk_thumbprint(const PublicJwk& jwk, const HostCrypto& crypto) {
  // The members stand in alphabetical order, not in the record's order. Another order or any added
  // space would give a different thumbprint for the same key.
  std::string canonical = "{\"crv\":";
  json_write_string(canonical, jwk.crv);
  canonical += ",\"kty\":";
  json_write_string(canonical, jwk.kty);
  canonical += ",\"x\":";
  json_write_string(canonical, jwk.x);
  canonical += ",\"y\":";
  json_write_string(canonical, jwk.y);
  canonical += '}';
  const Sha256Digest digest = crypto.sha256(as_bytes(canonical));
  return base64url_encode(digest);
}

}  // namespace mivo
