#include "mivo/windows/memory_identity.h"

#include <array>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "mivo/core/text/base64.h"
#include "mivo/core/text/identifiers.h"

namespace mivo::windows {
namespace {

// A new P-256 key's public point, X||Y; false when OpenSSL cannot make one.
bool make_key_point(std::array<std::uint8_t, 64>& point) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return false;
  std::array<unsigned char, 65> encoded{};
  std::size_t size = 0;
  const bool ok = EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, encoded.data(),
                                                  encoded.size(), &size) == 1 &&
                  size == 65 && encoded[0] == 0x04;
  EVP_PKEY_free(key);
  if (ok) std::copy(encoded.begin() + 1, encoded.end(), point.begin());
  return ok;
}

// Ten characters of the code alphabet, grouped as the support desk reads them.
std::string new_privacy_support_code(const HostCrypto& crypto) {
  constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::array<std::uint8_t, 10> random{};
  crypto.fill_random(random);
  std::string code;
  for (const std::uint8_t b : random) code += kAlphabet[b % kAlphabet.size()];
  return code;
}

}  // namespace

std::string p256_jwk_thumbprint(const HostCrypto& crypto, std::span<const std::uint8_t, 64> point) {
  const std::string text = "{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"" + base64url_encode(point.first<32>()) +
                           "\",\"y\":\"" + base64url_encode(point.last<32>()) + "\"}";
  return base64url_encode(crypto.sha256(as_bytes(text)));
}

Checked<InstallationState, IdentityFailure> MemoryIdentity::load_local_state() {
  if (state_) return *state_;
  InstallationState state;
  if (!make_key_point(state.public_point)) {
    return IdentityFailure{IdentityFailureKind::key_unavailable, Failure{"installation key cannot be created"}};
  }
  std::array<std::uint8_t, 16> generation{};
  crypto_->fill_random(generation);
  state.bootstrap_generation = uuid_v4_from_bytes(generation);
  state.key_thumbprint = p256_jwk_thumbprint(*crypto_, state.public_point);
  state.privacy_support_code = new_privacy_support_code(*crypto_);
  state.root_reset_reason = RootResetReason::first_install;
  state_ = state;
  return state;
}

}  // namespace mivo::windows
