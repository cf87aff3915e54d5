/*
 * Compares P-256 numbers as big-endian byte arrays against fixed bounds. Signatures are settled
 * here alone, while public points also go to the host for the curve test once both coordinates are
 * in range.
 */
#include "mivo/core/wire/checks/p256.h"

#include <algorithm>

namespace mivo {

const std::array<std::uint8_t, 32> kP256Order = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

const std::array<std::uint8_t, 32> kP256FieldPrime = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

namespace {

// Big-endian comparison of equal-length unsigned numbers.
bool below(std::span<const std::uint8_t, 32> value, const std::array<std::uint8_t, 32>& bound) {
  // Byte order equals numeric order only because both sides are big-endian and 32 bytes long; the
  // first differing byte decides.
  return std::lexicographical_compare(value.begin(), value.end(), bound.begin(), bound.end());
}

bool is_zero(std::span<const std::uint8_t, 32> value) {
  return std::all_of(value.begin(), value.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

bool p256_scalar_in_range(std::span<const std::uint8_t, 32> scalar) {
  // The upper bound alone would let 0 through, so zero needs its own test.
  return !is_zero(scalar) && below(scalar, kP256Order);
}

Checked<Es256SignatureBytes> es256_check_signature(std::span<const std::uint8_t, 64> signature) {
  if (!p256_scalar_in_range(signature.first<32>()) || !p256_scalar_in_range(signature.last<32>())) {
    return Failure{"ES256 scalar is outside the P-256 range"};
  }
  // Left uninitialised, because the copy fills all 64 bytes.
  Es256SignatureBytes out;
  std::copy(signature.begin(), signature.end(), out.begin());
  return out;
}

Checked<P256PublicPoint> p256_check_public_point(const HostCrypto& crypto, std::span<const std::uint8_t, 32> x,
                                                 std::span<const std::uint8_t, 32> y) {
  // Zero is a field element, so unlike a scalar a coordinate of 0 passes this step and is left to
  // the host.
  if (!below(x, kP256FieldPrime) || !below(y, kP256FieldPrime)) {
    return Failure{"P-256 coordinate exceeds the field"};
  }
  if (!crypto.p256_public_key_is_valid(x, y)) return Failure{"point is not on P-256"};
  P256PublicPoint point;
  std::copy(x.begin(), x.end(), point.begin());
  // y starts at byte 32, the layout that public_jwk_from_point splits again.
  std::copy(y.begin(), y.end(), point.begin() + 32);
  return point;
}

}  // namespace mivo
