// A HostCrypto over OpenSSL 3 for the core's tests and tools on this machine:
// SHA-256, the P-256 point check, ES256 verification and random bytes.
#pragma once

#include "mivo/core/host/host_crypto.h"

namespace mivo::testing {

class OpenSslHostCrypto : public HostCrypto {
 public:
  Sha256Digest sha256(ByteView data) const override;
  bool p256_public_key_is_valid(P256Coordinate x, P256Coordinate y) const override;
  bool es256_verify(P256Point public_point, ByteView message, Es256Signature signature) const override;
  void fill_random(std::span<std::uint8_t> buffer) const override;
};

}  // namespace mivo::testing
