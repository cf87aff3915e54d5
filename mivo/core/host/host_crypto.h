// The library core's cryptographic primitives, reached through the host so the
// core never calls the operating system itself. One stateless object serves a
// whole runtime; every operation may be called from any thread at once.
//
// Operations, in the host interface's order: SHA-256, the P-256 public-point
// check, ES256 verification and secure random bytes. The checks answer true or
// false and never fail; hashing and random generation have no recoverable
// failure (an implementation that cannot do them ends the operation fatally).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "mivo/core/bytes.h"

namespace mivo {

using Sha256Digest = std::array<std::uint8_t, 32>;
using P256Coordinate = std::span<const std::uint8_t, 32>;
// A P-256 public point as X||Y, 32 big-endian bytes each.
using P256Point = std::span<const std::uint8_t, 64>;
// An ES256 signature as r||s, 32 big-endian bytes each.
using Es256Signature = std::span<const std::uint8_t, 64>;

class HostCrypto {
 public:
  virtual ~HostCrypto() = default;

  // 1. The SHA-256 digest of `data`.
  virtual Sha256Digest sha256(ByteView data) const = 0;
  // 2. Whether (x, y) is a valid P-256 public key: both coordinates below the
  //    field prime and the point on the curve.
  virtual bool p256_public_key_is_valid(P256Coordinate x, P256Coordinate y) const = 0;
  // 3. Whether `signature` is a valid ECDSA P-256 signature over the SHA-256
  //    digest of `message` by `public_point`. A point that does not import
  //    answers false.
  virtual bool es256_verify(P256Point public_point, ByteView message,
                            Es256Signature signature) const = 0;
  // 4. Fills the whole buffer with cryptographically secure random bytes.
  virtual void fill_random(std::span<std::uint8_t> buffer) const = 0;
};

}  // namespace mivo
