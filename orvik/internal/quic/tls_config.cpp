/*
 * Turns DER keys and certificates into comparable (curve, x, y) values and pins the endpoint's
 * ECDSA key with them. Both parsers load the DER into a GnuTLS handle and end in the same export
 * step, so one key compares equal whether it came from a SubjectPublicKeyInfo or a certificate.
 * PrepareTlsConfig parses the pin once and stores it in a factory that gives each connection its
 * own verifier. Check has to run before RequireVerified can succeed, since only a match sets the
 * flag that RequireVerified reads.
 */
#include "orvik/internal/quic/tls_config.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

namespace norvale::orvik::quic {

const Error ErrUnsupportedAlgorithm = Error::Sentinel("x509: unsupported algorithm");
const Error ErrEndpointKeyMismatch = Error::Sentinel(
    "x509: no valid chains built: remote endpoint has a different public key than what we trust in config.json");
const Error ErrEndpointNotVerified = Error::Sentinel("tls: the endpoint presented no certificate to check");

namespace {

// Borrows the bytes without copying, so they must outlive the datum. The cast is there because
// gnutls_datum_t has no const form; the imports only read through it.
gnutls_datum_t Datum(std::span<const std::uint8_t> b) {
  return {const_cast<unsigned char*>(b.data()), static_cast<unsigned>(b.size())};
}

struct Pubkey {
  gnutls_pubkey_t p = nullptr;
  Pubkey() { gnutls_pubkey_init(&p); }
  ~Pubkey() { gnutls_pubkey_deinit(p); }
};

struct Crt {
  gnutls_x509_crt_t p = nullptr;
  Crt() { gnutls_x509_crt_init(&p); }
  ~Crt() { gnutls_x509_crt_deinit(p); }
};

Result<EcPublicKey> ExportEc(gnutls_pubkey_t key) {
  int alg = gnutls_pubkey_get_pk_algorithm(key, nullptr);
  if (alg != GNUTLS_PK_ECDSA) return ErrUnsupportedAlgorithm;
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  gnutls_datum_t x{}, y{};
  // Without this flag a coordinate whose top bit is set gets a zero byte in front, 0x9a...
  // becoming 0x00 0x9a...; EcPublicKey keeps coordinates without it, as they are compared byte by
  // byte.
  int rv = gnutls_pubkey_export_ecc_raw2(key, &curve, &x, &y, GNUTLS_EXPORT_FLAG_NO_LZ);
  if (rv < 0) return Errorf("x509: export key: {}", gnutls_strerror(rv));
  EcPublicKey out{.curve = static_cast<int>(curve), .x = Bytes(x.data, x.data + x.size), .y = Bytes(y.data, y.data + y.size)};
  gnutls_free(x.data);
  gnutls_free(y.data);
  return out;
}

}  // namespace

Result<EcPublicKey> EcPublicKeyFromSpki(std::span<const std::uint8_t> der) {
  Pubkey key;
  gnutls_datum_t d = Datum(der);
  if (int rv = gnutls_pubkey_import(key.p, &d, GNUTLS_X509_FMT_DER); rv < 0) {
    return Errorf("x509: parse public key: {}", gnutls_strerror(rv));
  }
  return ExportEc(key.p);
}

Result<EcPublicKey> EcPublicKeyFromCertificate(std::span<const std::uint8_t> der) {
  Crt crt;
  gnutls_datum_t d = Datum(der);
  if (int rv = gnutls_x509_crt_import(crt.p, &d, GNUTLS_X509_FMT_DER); rv < 0) {
    return Errorf("x509: parse certificate: {}", gnutls_strerror(rv));
  }
  Pubkey key;
  if (int rv = gnutls_pubkey_import_x509(key.p, crt.p, 0); rv < 0) {
    return Errorf("x509: certificate key: {}", gnutls_strerror(rv));
  }
  return ExportEc(key.p);
}

Error EndpointKeyPin::Check(std::span<const Bytes> chain) {
  // Nothing presented: nothing to compare. The handshake goes on, but the
  // connection stays unverified and RequireVerified refuses it.
  if (chain.empty()) return {};
  // Only the first certificate, the peer's own, counts; a pinned key further back in the chain
  // does not match.
  auto key = EcPublicKeyFromCertificate(chain.front());
  if (!key.ok()) return key.error();
  if (*key != pinned_) return ErrEndpointKeyMismatch;
  verified_ = true;
  return {};
}

Error EndpointKeyPin::RequireVerified() const { return verified_ ? Error() : ErrEndpointNotVerified; }

Result<TlsConfig> PrepareTlsConfig(std::span<const std::uint8_t> private_key,
                                   std::span<const std::uint8_t> endpoint_public_key,
                                   std::vector<Bytes> certificate_chain, std::string server_name) {
  auto pinned = EcPublicKeyFromSpki(endpoint_public_key);
  if (!pinned.ok()) return Errorf("endpoint public key: {}", pinned.error());
  if (certificate_chain.empty()) return Error::New("client certificate chain is empty");
  TlsConfig config;
  config.certificate_chain = std::move(certificate_chain);
  config.private_key.assign(private_key.begin(), private_key.end());
  config.server_name = std::move(server_name);
  config.alpn = {"h3"};
  // The closure holds its own copy of the key, so it stays valid after this function returns, and
  // each verifier it makes starts unverified.
  config.new_verifier = [key = *pinned] { return std::make_unique<EndpointKeyPin>(key); };
  return config;
}

}  // namespace norvale::orvik::quic
