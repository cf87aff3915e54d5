// Range checks on P-256 values before they are trusted or handed to the host:
// scalars of a signature (1 <= v < n) and public-point coordinates (v < p). A
// coordinate at or above p is refused here, so the host is only ever asked
// about points whose coordinates are field elements.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "mivo/core/checked.h"
#include "mivo/core/host/host_crypto.h"

namespace mivo {

using P256PublicPoint = std::array<std::uint8_t, 64>;  // x then y, big-endian
using Es256SignatureBytes = std::array<std::uint8_t, 64>;  // r then s, big-endian

// The group order n and the field prime p, big-endian.
extern const std::array<std::uint8_t, 32> kP256Order;
extern const std::array<std::uint8_t, 32> kP256FieldPrime;

// True when 1 <= scalar < n.
bool p256_scalar_in_range(std::span<const std::uint8_t, 32> scalar);

// The signature unchanged when r and s are both valid scalars, else
// "ES256 scalar is outside the P-256 range".
Checked<Es256SignatureBytes> es256_check_signature(std::span<const std::uint8_t, 64> signature);

// x || y when both coordinates are below p ("P-256 coordinate exceeds the
// field", checked before the host is asked) and the host accepts the point
// ("point is not on P-256").
Checked<P256PublicPoint> p256_check_public_point(const HostCrypto& crypto, std::span<const std::uint8_t, 32> x,
                                                 std::span<const std::uint8_t, 32> y);

}  // namespace mivo
