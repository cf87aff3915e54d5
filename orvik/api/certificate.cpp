// See certificate.h.
#include "orvik/api/certificate.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "orvik/api/openssl_error.h"

namespace norvale::orvik::api {

namespace {

const EVP_MD* DigestFor(EVP_PKEY* key) {
  const int bits = EVP_PKEY_get_bits(key);
  if (bits > 384) return EVP_sha512();
  if (bits > 256) return EVP_sha384();
  return EVP_sha256();
}

}  // namespace

Result<std::vector<Bytes>> GenerateCert(const EcPrivateKey& private_key, const EcPublicKey& public_key,
                                        const Clock& clock) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> empty(X509_NAME_new(), X509_NAME_free);
  if (!cert || !empty) return OpenSslError("create certificate");

  const std::time_t now = std::chrono::system_clock::to_time_t(clock.Now());
  const std::time_t until = now + std::chrono::duration_cast<std::chrono::seconds>(kCertificateValidity).count();
  const bool filled = X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
                      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0) == 1 &&
                      X509_set_subject_name(cert.get(), empty.get()) == 1 &&
                      X509_set_issuer_name(cert.get(), empty.get()) == 1 &&
                      ASN1_TIME_set(X509_getm_notBefore(cert.get()), now) != nullptr &&
                      ASN1_TIME_set(X509_getm_notAfter(cert.get()), until) != nullptr &&
                      X509_set_pubkey(cert.get(), public_key.pkey()) == 1;
  if (!filled) return OpenSslError("create certificate");
  if (X509_sign(cert.get(), private_key.pkey(), DigestFor(private_key.pkey())) <= 0) {
    return OpenSslError("sign certificate");
  }

  unsigned char* der = nullptr;
  const int len = i2d_X509(cert.get(), &der);
  if (len <= 0) return OpenSslError("encode certificate");
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return std::vector<Bytes>{std::move(out)};
}

}  // namespace norvale::orvik::api
