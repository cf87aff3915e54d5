// The installation's public key in JWK form: built from the key's public point,
// checked when read back (EC P-256 only, 32-byte coordinates below the field
// prime, on the curve), and named by its RFC 7638 thumbprint.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "mivo/core/checked.h"
#include "mivo/core/host/host_crypto.h"
#include "mivo/core/wire/checks/p256.h"
#include "mivo/core/wire/record.h"

namespace mivo {

// No member besides these four is accepted, so a private part `d` refuses the key.
struct PublicJwk {
  std::string kty;
  std::string crv;
  std::string x;
  std::string y;

  static constexpr std::string_view wire_name = "PublicJwk";
  static constexpr auto wire_members() {
    return std::tuple{wire::member("kty", &PublicJwk::kty), wire::member("crv", &PublicJwk::crv),
                      wire::member("x", &PublicJwk::x), wire::member("y", &PublicJwk::y)};
  }
  friend bool operator==(const PublicJwk&, const PublicJwk&) = default;
};

// kty "EC", crv "P-256", x and y the unpadded base64url of the two halves.
PublicJwk public_jwk_from_point(const P256PublicPoint& point);

// The key's point: "only public P-256 EC keys are supported", the base64url
// decoder's own failure, "JWK coordinate must be 32 bytes", then the point
// checks of p256_check_public_point.
Checked<P256PublicPoint> validate_public_jwk(const PublicJwk& jwk, const HostCrypto& crypto);

// A PublicJwk through the bounded frame (limit 1,024 bytes), with its failures,
// "JSON does not match its schema" for a refused member list.
Checked<PublicJwk> json_decode_public_jwk(std::string_view bytes);

// json_decode_public_jwk, then validate_public_jwk.
Checked<P256PublicPoint> parse_public_jwk_text(std::string_view text, const HostCrypto& crypto);

// The RFC 7638 thumbprint: SHA-256 over {"crv":…,"kty":…,"x":…,"y":…} without
// white space, as 43 characters of unpadded base64url.
std::string jwk_thumbprint(const PublicJwk& jwk, const HostCrypto& crypto);

}  // namespace mivo
