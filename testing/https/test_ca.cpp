// Run-time CA and server certificates with OpenSSL (see test_ca.h).
#include "testing/https/test_ca.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace norvale::testing {

namespace {

// Makes a self-signed P-256 authority in memory and signs server certificates with it. Create and
// Issue follow the same path: generate a key, fill a certificate through NewCert, set the issuer,
// add extensions, sign, and convert to PEM. Signing comes last because the signature covers
// everything before it. OpenSSL objects sit in owning pointers, so an early error return frees
// them.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Reports the oldest error in this thread's OpenSSL queue, then empties the queue so that
// leftovers are not blamed on a later call.
Error SslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = {};
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Errorf("test CA: {}: {}", what, buf);
}

std::string BioText(BIO* b) {
  char* data = nullptr;
  // The pointer refers to memory inside the BIO, so the text is copied out before the caller frees
  // it.
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Result<std::string> CertPem(X509* c) {
  Bio b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509(b.get(), c) != 1) return SslError("write certificate");
  return BioText(b.get());
}

Result<std::string> KeyPem(EVP_PKEY* k) {
  Bio b(BIO_new(BIO_s_mem()));
  // The null cipher writes the key unencrypted, so it loads without a passphrase.
  if (!b || PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1) return SslError("write key");
  return BioText(b.get());
}

Error AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the certificates that some values are computed from: "hash" uses the
  // subject's public key, and "keyid:always" uses the issuer's key identifier. The subject's key
  // must therefore be set before this is called.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return SslError(fmt::format("extension {}", OBJ_nid2sn(nid)));
  // X509_add_ext stores a copy, so `ext` is freed whether or not it succeeds.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return SslError("add extension");
  return {};
}

// A certificate with a random serial, valid from an hour ago for a day.
Result<Cert> NewCert(const std::string& common_name, EVP_PKEY* subject_key) {
  Cert cert(X509_new());
  if (!cert) return SslError("new certificate");
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return SslError("serial");
  // With the top bit clear, the DER integer needs no leading zero byte and stays within 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour back tolerates a client clock that runs a little behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  if (X509_set_pubkey(cert.get(), subject_key) != 1) return SslError("set public key");
  return cert;
}

}  // namespace

// Defined here so that the header needs no OpenSSL types. `key` signs, and `cert` supplies the
// issuer name and key identifier in Issue.
struct TestCA::Keys {
  Key key;
  Cert cert;
};

// Must be defined where Keys is complete, because unique_ptr deletes it here.
TestCA::~TestCA() = default;

Result<std::unique_ptr<TestCA>> TestCA::Create() {
  std::unique_ptr<TestCA> ca(new TestCA());
  ca->keys_ = std::make_unique<Keys>();
  ca->keys_->key.reset(EVP_EC_gen("P-256"));
  if (!ca->keys_->key) return SslError("generate CA key");
  auto cert = NewCert("Norvale Test CA", ca->keys_->key.get());
  if (!cert.ok()) return cert.error();
  X509* c = cert->get();
  // Issuer and subject are the same name, as a self-signed root needs.
  X509_set_issuer_name(c, X509_get_subject_name(c));
  NV_RETURN_IF_ERROR(AddExtension(c, c, NID_basic_constraints, "critical,CA:TRUE"));
  NV_RETURN_IF_ERROR(AddExtension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign"));
  // Issue depends on this identifier: "keyid:always" fails when the issuer has none.
  NV_RETURN_IF_ERROR(AddExtension(c, c, NID_subject_key_identifier, "hash"));
  if (X509_sign(c, ca->keys_->key.get(), EVP_sha256()) == 0) return SslError("sign CA certificate");
  auto pem = CertPem(c);
  if (!pem.ok()) return pem.error();
  ca->cert_pem_ = *pem;
  ca->keys_->cert = std::move(*cert);
  return ca;
}

TestCA& TestCA::Shared() {
  static std::unique_ptr<TestCA> shared;
  static std::once_flag once;
  // Concurrent first callers wait for a single Create. Failure aborts the process, so callers can
  // rely on getting a reference.
  std::call_once(once, [] {
    auto made = Create();
    if (!made.ok()) {
      fmt::print(stderr, "{}\n", made.error().text());
      std::abort();
    }
    shared = std::move(*made);
  });
  return *shared;
}

Result<IssuedCertificate> TestCA::Issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) const {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return SslError("generate server key");
  // The common name is the first DNS name, else the first IP, else "server".
  std::string cn = dns_names.empty() ? (ips.empty() ? "server" : ips.front()) : dns_names.front();
  auto cert = NewCert(cn, key.get());
  if (!cert.ok()) return cert.error();
  X509* c = cert->get();
  X509* issuer = keys_->cert.get();
  X509_set_issuer_name(c, X509_get_subject_name(issuer));
  std::vector<std::string> names;
  for (const auto& n : dns_names) names.push_back(fmt::format("DNS:{}", n));
  for (const auto& ip : ips) names.push_back(fmt::format("IP:{}", ip));
  std::string san = fmt::format("{}", fmt::join(names, ","));
  NV_RETURN_IF_ERROR(AddExtension(c, issuer, NID_basic_constraints, "critical,CA:FALSE"));
  NV_RETURN_IF_ERROR(AddExtension(c, issuer, NID_key_usage, "critical,digitalSignature"));
  NV_RETURN_IF_ERROR(AddExtension(c, issuer, NID_ext_key_usage, "serverAuth"));
  if (!san.empty()) NV_RETURN_IF_ERROR(AddExtension(c, issuer, NID_subject_alt_name, san));
  NV_RETURN_IF_ERROR(AddExtension(c, issuer, NID_authority_key_identifier, "keyid:always"));
  // Signed with the authority's key, not the new one, so it chains to cert_pem().
  if (X509_sign(c, keys_->key.get(), EVP_sha256()) == 0) return SslError("sign server certificate");
  auto cert_pem = CertPem(c);
  if (!cert_pem.ok()) return cert_pem.error();
  auto key_pem = KeyPem(key.get());
  if (!key_pem.ok()) return key_pem.error();
  return IssuedCertificate{.cert_pem = *cert_pem, .key_pem = *key_pem};
}

}  // namespace norvale::testing
