/*
 * Builds a first-install state on the first successful call and returns that same state
 * afterwards. The key point comes straight from OpenSSL, while random bytes and the thumbprint go
 * through crypto_.
 */
#include "mivo/windows/memory_identity.h"

#include <array>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "mivo/core/identity/privacy_code.h"
#include "mivo/core/text/base64.h"
#include "mivo/core/wire/checks/public_jwk.h"
#include "mivo/core/text/identifiers.h"

namespace mivo::windows {
namespace {

// A new P-256 key's public point, X||Y; false when OpenSSL cannot make one.
bool make_key_point(std::array<std::uint8_t, 64>& point) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return false;
  std::array<unsigned char, 65> encoded{};
  std::size_t size = 0;
  // The uncompressed form is the tag 0x04, then 32 bytes of X and 32 of Y. Checking size and tag
  // first lets the copy below skip one byte and fill the point exactly.
  const bool ok = EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, encoded.data(),
                                                  encoded.size(), &size) == 1 &&
                  size == 65 && encoded[0] == 0x04;
  EVP_PKEY_free(key);
  if (ok) std::copy(encoded.begin() + 1, encoded.end(), point.begin());
  return ok;
}

}  // namespace

Checked<InstallationState, IdentityFailure> MemoryIdentity::load_local_state() {
  if (state_) return *state_;
  InstallationState state;
  if (!make_key_point(state.public_point)) {
    // state_ is still empty here, so a later call tries again.
    return IdentityFailure{IdentityFailureKind::key_unavailable, Failure{"installation key cannot be created"}};
  }
  std::array<std::uint8_t, 16> generation{};
  crypto_->fill_random(generation);
  state.bootstrap_generation = uuid_v4_from_bytes(generation);
  state.key_thumbprint = jwk_thumbprint(public_jwk_from_point(state.public_point), *crypto_);
  std::array<std::uint8_t, 16> code_random{};
  crypto_->fill_random(code_random);
  state.privacy_support_code = generate_privacy_support_code(code_random, *crypto_);
  // The support code is derived from these bytes, so they are cleared once used.
  wipe_secret(code_random);
  state.root_reset_reason = RootResetReason::first_install;
  // Stored last, so a state left half built by an exception is not kept.
  state_ = state;
  return state;
}

}  // namespace mivo::windows
