// Fuzzes the public key reader: any text either fails with a fixed sentence or
// gives a point whose JWK reads back to the same point.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mivo/core/wire/checks/public_jwk.h"
#include "mivo/testing/crypto/openssl_host_crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const mivo::testing::OpenSslHostCrypto crypto;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const mivo::Checked<mivo::P256PublicPoint> point = mivo::parse_public_jwk_text(text, crypto);
  if (!point) {
    if (point.failure().text().empty()) std::abort();
    return 0;
  }
  const mivo::Checked<mivo::P256PublicPoint> again = mivo::validate_public_jwk(mivo::public_jwk_from_point(*point), crypto);
  if (!again || *again != *point) std::abort();
  return 0;
}
