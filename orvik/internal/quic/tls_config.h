// The TLS side of a MASQUE session: the client certificate and key, the server
// name, ALPN "h3", and — in place of chain and host-name checks — a pin on the
// endpoint's ECDSA public key. The pin is positive: a connection counts as
// verified only after a presented certificate's key matched; a handshake that
// completes without that (no certificate presented) fails.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace norvale::orvik::quic {

using Bytes = std::vector<std::uint8_t>;

// "unsupported algorithm": the endpoint's certificate holds no ECDSA key.
extern const Error ErrUnsupportedAlgorithm;
// The endpoint's key differs from the pinned one.
extern const Error ErrEndpointKeyMismatch;
// The handshake completed without any certificate key being checked.
extern const Error ErrEndpointNotVerified;

// Checks what the peer presents during one handshake. One instance per
// connection; the TLS stack calls Check, the QUIC layer RequireVerified.
class PeerVerifier {
 public:
  virtual ~PeerVerifier() = default;
  // The DER certificates the peer presented, possibly none. An error fails the
  // handshake with `FailureAlert`.
  virtual Error Check(std::span<const Bytes> chain) = 0;
  // At handshake completion: an error fails the connection with `FailureAlert`.
  virtual Error RequireVerified() const = 0;
  // The TLS alert a failure is reported with (42, bad certificate, unless set).
  virtual std::uint8_t FailureAlert() const { return 42; }
};

// An ECDSA public key as (curve, x, y), without leading zeros.
struct EcPublicKey {
  int curve = 0;
  Bytes x;
  Bytes y;
  bool operator==(const EcPublicKey&) const = default;
};

// Parses a DER SubjectPublicKeyInfo; a non-ECDSA key fails with
// ErrUnsupportedAlgorithm.
Result<EcPublicKey> EcPublicKeyFromSpki(std::span<const std::uint8_t> der);
// The key of a DER certificate, as above.
Result<EcPublicKey> EcPublicKeyFromCertificate(std::span<const std::uint8_t> der);

// The pin on the endpoint's key.
class EndpointKeyPin final : public PeerVerifier {
 public:
  explicit EndpointKeyPin(EcPublicKey pinned) : pinned_(std::move(pinned)) {}
  Error Check(std::span<const Bytes> chain) override;
  Error RequireVerified() const override;

 private:
  EcPublicKey pinned_;
  bool verified_ = false;
};

struct TlsConfig {
  // Our certificate chain (DER, leaf first) and its private key (DER: SEC1,
  // PKCS#1 or PKCS#8). A client presents them when asked; a server always.
  std::vector<Bytes> certificate_chain;
  Bytes private_key;
  std::string server_name;
  std::vector<std::string> alpn{"h3"};
  // Makes the verifier of one connection. Required: there is no default check.
  std::function<std::unique_ptr<PeerVerifier>()> new_verifier;
  // Server side: ask for and require a client certificate.
  bool require_client_certificate = false;
};

// The TLS client configuration of a session: the certificate chain with the
// private key as client certificate, the server name, ALPN "h3", and the
// endpoint key pinned. `endpoint_public_key` is a DER SubjectPublicKeyInfo.
Result<TlsConfig> PrepareTlsConfig(std::span<const std::uint8_t> private_key,
                                   std::span<const std::uint8_t> endpoint_public_key,
                                   std::vector<Bytes> certificate_chain, std::string server_name);

}  // namespace norvale::orvik::quic
