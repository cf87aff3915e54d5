// See ec_key.h. SEC1 is OpenSSL's "type-specific" structure for EC keys; the
// decoder is told so, so a PKCS#8 wrapper or another algorithm's key is not
// taken for one.
#include "orvik/api/ec_key.h"

#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "orvik/api/openssl_error.h"

namespace norvale::orvik::api {

const Error ErrNotEcdsa = Error::Sentinel("public key is not an ECDSA key");

namespace {

std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* p) { return std::shared_ptr<EVP_PKEY>(p, EVP_PKEY_free); }

Result<Bytes> EncodeSec1(EVP_PKEY* key) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr);
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx) == 0) {
    OSSL_ENCODER_CTX_free(ctx);
    return OpenSslError("encode private key");
  }
  unsigned char* data = nullptr;
  size_t len = 0;
  const bool ok = OSSL_ENCODER_to_data(ctx, &data, &len) == 1;
  OSSL_ENCODER_CTX_free(ctx);
  if (!ok) return OpenSslError("encode private key");
  Bytes out(data, data + len);
  OPENSSL_clear_free(data, len);
  return out;
}

Result<Bytes> EncodePkix(EVP_PKEY* key) {
  unsigned char* data = nullptr;
  int len = i2d_PUBKEY(key, &data);
  if (len <= 0) return OpenSslError("encode public key");
  Bytes out(data, data + len);
  OPENSSL_free(data);
  return out;
}

}  // namespace

Result<EcPublicKey> EcPublicKey::FromPkixDer(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!key) return OpenSslError("malformed public key");
  auto owned = Own(key);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return ErrNotEcdsa;
  return EcPublicKey(std::move(owned));
}

Result<Bytes> EcPublicKey::PkixDer() const { return EncodePkix(key_.get()); }

bool EcPublicKey::Equals(const EcPublicKey& other) const {
  const bool same = EVP_PKEY_eq(key_.get(), other.key_.get()) == 1;
  ClearOpenSslErrors();
  return same;
}

Result<EcPrivateKey> EcPrivateKey::FromSec1Der(std::span<const std::uint8_t> der) {
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* ctx =
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "EC", EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (!ctx) return OpenSslError("malformed private key");
  const unsigned char* p = der.data();
  size_t len = der.size();
  const bool ok = OSSL_DECODER_from_data(ctx, &p, &len) == 1;
  OSSL_DECODER_CTX_free(ctx);
  if (!ok || !key) {
    EVP_PKEY_free(key);
    return OpenSslError("malformed private key");
  }
  return EcPrivateKey(Own(key));
}

Result<Bytes> EcPrivateKey::Sec1Der() const { return EncodeSec1(key_.get()); }

Result<EcKeyPair> GenerateEcKeyPair() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return OpenSslError("generate P-256 key");
  auto owned = Own(key);
  auto priv = EncodeSec1(key);
  if (!priv.ok()) return priv.error();
  auto pub = EncodePkix(key);
  if (!pub.ok()) return pub.error();
  return EcKeyPair{.private_key = std::move(*priv), .public_key = std::move(*pub)};
}

}  // namespace norvale::orvik::api
