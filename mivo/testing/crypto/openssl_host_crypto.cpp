/*
 * Computes digests, checks P-256 points, verifies ES256 signatures and fills random buffers
 * through OpenSSL, keeping no state between calls. The point check and the signature check both go
 * through import_point, so they agree on which public keys are acceptable. A bad point or
 * signature gives false, while a failed digest or random call aborts the process, because those
 * two methods have no way to report failure.
 */
#include "mivo/testing/crypto/openssl_host_crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace mivo::testing {

namespace {

// The free function is a template argument rather than a stored pointer, so the deleter holds no
// data. unique_ptr skips it for null, which lets a failed allocation unwind through the same
// types.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Sig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// SEC1 uncompressed form: the 0x04 tag at index 0, x at 1 to 32 and y at 33 to 64, 65 bytes in
// all.
std::array<std::uint8_t, 65> uncompressed(std::span<const std::uint8_t, 32> x, std::span<const std::uint8_t, 32> y) {
  std::array<std::uint8_t, 65> out{};
  out[0] = 0x04;
  std::copy(x.begin(), x.end(), out.begin() + 1);
  std::copy(y.begin(), y.end(), out.begin() + 33);
  return out;
}

// The point as an EVP key; null when it does not import (off the curve).
PKey import_point(std::span<const std::uint8_t, 32> x, std::span<const std::uint8_t, 32> y) {
  const Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!group) return nullptr;
  const Point point(EC_POINT_new(group.get()));
  auto encoded = uncompressed(x, y);
  if (!point || EC_POINT_oct2point(group.get(), point.get(), encoded.data(), encoded.size(), nullptr) != 1 ||
      EC_POINT_is_on_curve(group.get(), point.get(), nullptr) != 1) {
    return nullptr;
  }
  char group_name[] = "prime256v1";
  // The parameters only point at group_name and encoded, so both must stay alive until
  // EVP_PKEY_fromdata has run. The size 0 makes OpenSSL measure the name with strlen.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group_name, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size()),
      OSSL_PARAM_construct_end(),
  };
  const PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) != 1) {
    return nullptr;
  }
  return PKey(key);
}

}  // namespace

Sha256Digest OpenSslHostCrypto::sha256(ByteView data) const {
  Sha256Digest digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) std::abort();
  return digest;
}

bool OpenSslHostCrypto::p256_public_key_is_valid(P256Coordinate x, P256Coordinate y) const {
  return import_point(x, y) != nullptr;
}

bool OpenSslHostCrypto::es256_verify(P256Point public_point, ByteView message, Es256Signature signature) const {
  const PKey key = import_point(public_point.first<32>(), public_point.last<32>());
  if (!key) return false;
  Sig sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  // On success sig takes over r and s and frees them itself, so they are freed by hand only on
  // this failure path.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  // EVP_DigestVerify expects a DER signature, but the input is raw r then s, 32 bytes each.
  // Starting from null makes i2d_ECDSA_SIG allocate the buffer, which is released below whether or
  // not the check passed.
  unsigned char* der = nullptr;
  const int der_size = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_size <= 0) return false;
  const MdCtx md(EVP_MD_CTX_new());
  const bool ok = md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(der_size), message.data(),
                                   message.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

void OpenSslHostCrypto::fill_random(std::span<std::uint8_t> buffer) const {
  if (!buffer.empty() && RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) std::abort();
}

}  // namespace mivo::testing
