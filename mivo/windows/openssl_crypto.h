// The host's cryptographic primitives on this machine: SHA-256 and the P-256
// checks through OpenSSL, random bytes from the kernel (getrandom). Stateless;
// one instance serves every runtime and the start-option check.
#pragma once

#include <memory>

#include "mivo/core/host/host_crypto.h"

namespace mivo::windows {

class OpensslHostCrypto : public HostCrypto {
 public:
  // Throws on a failing digest ("BCryptCreateHash failed: " and the like, then
  // OpenSSL's reason): a fatal failure that the C interface reports as internal.
  Sha256Digest sha256(ByteView data) const override;
  bool p256_public_key_is_valid(P256Coordinate x, P256Coordinate y) const override;
  bool es256_verify(P256Point public_point, ByteView message, Es256Signature signature) const override;
  // Throws "BCryptGenRandom failed: " and the cause on a failing random source.
  void fill_random(std::span<std::uint8_t> buffer) const override;
};

// The library's one built-in instance.
std::shared_ptr<const HostCrypto> builtin_host_crypto();

}  // namespace mivo::windows
