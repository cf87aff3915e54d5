/*
 * Implements hashing, P-256 key and signature checks, and random filling. Both P-256 methods
 * import the key through import_point, so they accept exactly the same points. Failures are
 * reported in two ways: sha256 and fill_random throw, while the P-256 methods return false, even
 * when OpenSSL cannot allocate. Each call creates and frees its own OpenSSL objects.
 */
#include "mivo/windows/openssl_crypto.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "platform/fs/random.h"

namespace mivo::windows {
namespace {

// The P-256 field prime, big-endian.
constexpr std::array<std::uint8_t, 32> kFieldPrime{
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Big-endian arrays of equal length order bytewise as the numbers do; the prime itself is not
// below.
bool below_prime(P256Coordinate c) {
  return std::lexicographical_compare(c.begin(), c.end(), kFieldPrime.begin(), kFieldPrime.end());
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Imports X||Y as a P-256 public key; null when it is not a point of the curve.
Pkey import_point(P256Coordinate x, P256Coordinate y) {
  // Coordinates must be fully reduced: p is refused although it is congruent to 0, so a point has
  // one accepted encoding.
  if (!below_prime(x) || !below_prime(y)) return nullptr;
  // Uncompressed point: tag 0x04, X in bytes 1 to 32, Y in bytes 33 to 64.
  std::array<unsigned char, 65> encoded{};
  encoded[0] = 0x04;
  std::copy(x.begin(), x.end(), encoded.begin() + 1);
  std::copy(y.begin(), y.end(), encoded.begin() + 33);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (bld == nullptr) return nullptr;
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size());
  // The builder may hold only a pointer to encoded until this call copies the data, so encoded
  // must live up to here; the builder can go afterwards.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  if (params == nullptr) return nullptr;
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  const bool ok = ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
                  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  // out owns the key only on success; otherwise it is freed by hand, where null is harmless.
  Pkey out(ok ? key : nullptr);
  if (!ok) EVP_PKEY_free(key);
  if (!out) return nullptr;
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, out.get(), nullptr);
  // Building the key is not taken as proof of a valid point; this check decides whether it lies on
  // the curve.
  const bool valid = check != nullptr && EVP_PKEY_public_check(check) == 1;
  EVP_PKEY_CTX_free(check);
  return valid ? std::move(out) : nullptr;
}

// A fatal failure's message: the operation's fixed text, then OpenSSL's reason.
std::string fatal_text(std::string_view prefix) {
  std::string text(prefix);
  // Takes the oldest error of this thread's queue, and 0 means the queue is empty. Clearing the
  // rest keeps it out of a later failure's message.
  const unsigned long code = ERR_get_error();
  if (code == 0) return text + "unknown error";
  std::array<char, 256> reason{};
  ERR_error_string_n(code, reason.data(), reason.size());
  ERR_clear_error();
  return text + reason.data();
}

}  // namespace

Sha256Digest OpensslHostCrypto::sha256(ByteView data) const {
  Sha256Digest digest{};
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // EVP_MD_CTX_free accepts null, so one branch serves both failures.
  if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(md);
    throw std::runtime_error(fatal_text("BCryptCreateHash failed: "));
  }
  if (EVP_DigestUpdate(md, data.data(), data.size()) != 1) {
    EVP_MD_CTX_free(md);
    throw std::runtime_error(fatal_text("BCryptHashData failed: "));
  }
  unsigned int size = 0;
  // The result is kept in a flag so that the context is freed before the throw.
  const bool finished = EVP_DigestFinal_ex(md, digest.data(), &size) == 1 && size == digest.size();
  EVP_MD_CTX_free(md);
  if (!finished) throw std::runtime_error(fatal_text("BCryptFinishHash failed: "));
  return digest;
}

bool OpensslHostCrypto::p256_public_key_is_valid(P256Coordinate x, P256Coordinate y) const {
  return import_point(x, y) != nullptr;
}

// The signature is r then s, 32 big-endian bytes each. OpenSSL verifies the DER form, so the pair
// is re-encoded first.
bool OpensslHostCrypto::es256_verify(P256Point public_point, ByteView message, Es256Signature signature) const {
  Pkey key = import_point(public_point.first<32>(), public_point.last<32>());
  if (!key) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  if (sig == nullptr) return false;
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes over r and s only when it succeeds, so they are freed separately only on
  // this path.
  if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return false;
  }
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself, hence OPENSSL_free below.
  const int der_size = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (der_size <= 0) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The message is hashed here, so callers pass it whole, not its digest. EVP_DigestVerify gives 0
  // for a mismatch and may give a negative value for an error; comparing with 1 turns both into
  // false.
  const bool ok = md != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(md, der, static_cast<std::size_t>(der_size), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  return ok;
}

void OpensslHostCrypto::fill_random(std::span<std::uint8_t> buffer) const {
  if (const norvale::Error error = norvale::platform::FillRandom(buffer)) {
    throw std::runtime_error("BCryptGenRandom failed: " + error.text());
  }
}

std::shared_ptr<const HostCrypto> builtin_host_crypto() {
  // The pointer is created once, thread-safely, and not deleted, so the instance stays usable
  // while other statics are destroyed at exit.
  static const std::shared_ptr<const HostCrypto>* instance =
      new std::shared_ptr<const HostCrypto>(std::make_shared<OpensslHostCrypto>());
  return *instance;
}

}  // namespace mivo::windows
