/*
 * Makes keys and self-signed certificates for tests with OpenSSL. Keys pass between the functions
 * as DER bytes, so MakeCertificate parses the private key again before signing. The failures it
 * checks for abort the process, so callers get no error to handle.
 */
#include "testing/masque/test_pki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>

namespace norvale::testing {

namespace {

template <typename T, typename F>
Bytes Der(T* obj, F i2d) {
  // The first call only measures. The second writes through p and moves it past the end, so p is a
  // separate copy of the start.
  int n = i2d(obj, nullptr);
  if (n <= 0) std::abort();
  Bytes out(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  i2d(obj, &p);
  return out;
}

TestKey FromPkey(EVP_PKEY* pkey) {
  if (!pkey) std::abort();
  TestKey k{.private_der = Der(pkey, i2d_PrivateKey), .public_der = Der(pkey, i2d_PUBKEY)};
  EVP_PKEY_free(pkey);
  return k;
}

}  // namespace

TestKey MakeEcKey() { return FromPkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// The bit count is a variadic argument read as size_t, so a plain 2048, an int, would have the
// wrong type.
TestKey MakeRsaKey() { return FromPkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))); }

Bytes MakeCertificate(const TestKey& key, long serial, bool empty_names) {
  const unsigned char* p = key.private_der.data();
  EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key.private_der.size()));
  if (!pkey) std::abort();
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_NAME_new();
  if (!empty_names) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  }
  X509_set_subject_name(x, name);
  X509_set_issuer_name(x, name);
  X509_NAME_free(name);
  // Signing comes last because the signature covers the fields set above.
  if (X509_sign(x, pkey, EVP_sha256()) <= 0) std::abort();
  Bytes out = Der(x, i2d_X509);
  X509_free(x);
  EVP_PKEY_free(pkey);
  return out;
}

std::string Pem(const char* label, const Bytes& der) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio || PEM_write_bio(bio, label, "", der.data(), static_cast<long>(der.size())) <= 0) std::abort();
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The bytes still belong to the BIO, so they are copied before BIO_free.
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

}  // namespace norvale::testing
