// The ECDSA keys of a MASQUE device: the P-256 key pair that enrolment makes
// and enrols, the private key the credentials keep (SEC1 DER, RFC 5915), and
// the public keys exchanged as PKIX SubjectPublicKeyInfo DER. Held by OpenSSL;
// copies share one key.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"

namespace norvale::orvik::api {

using Bytes = std::vector<std::uint8_t>;

// "public key is not an ECDSA key"
extern const Error ErrNotEcdsa;

class EcPublicKey {
 public:
  // Any PKIX public key that is an elliptic-curve key; a well-formed key of
  // another algorithm fails with ErrNotEcdsa, malformed bytes otherwise.
  static Result<EcPublicKey> FromPkixDer(std::span<const std::uint8_t> der);

  Result<Bytes> PkixDer() const;
  // Same curve and point.
  bool Equals(const EcPublicKey& other) const;
  EVP_PKEY* pkey() const { return key_.get(); }

 private:
  friend class EcPrivateKey;
  explicit EcPublicKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

class EcPrivateKey {
 public:
  static Result<EcPrivateKey> FromSec1Der(std::span<const std::uint8_t> der);

  Result<Bytes> Sec1Der() const;
  // The public half.
  EcPublicKey PublicKey() const { return EcPublicKey(key_); }
  EVP_PKEY* pkey() const { return key_.get(); }

 private:
  explicit EcPrivateKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

struct EcKeyPair {
  Bytes private_key;  // SEC1 DER
  Bytes public_key;   // PKIX DER
};

// A new P-256 key pair from OpenSSL's cryptographically secure generator.
Result<EcKeyPair> GenerateEcKeyPair();

}  // namespace norvale::orvik::api
