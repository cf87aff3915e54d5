// Arbitrary bytes as a configuration body: the contract either accepts them or
// gives one of its messages, and never crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mivo/core/config/contract.h"
#include "mivo/testing/crypto/openssl_host_crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const mivo::testing::OpenSslHostCrypto crypto;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  mivo::Checked<mivo::WindowsSdkConfig> config = mivo::validate_sdk_config(crypto, body);
  if (config) {
    // An accepted configuration has every known module, once, in order.
    if (mivo::collect_module_names(config->modules).size() != mivo::kCanonicalModules.size()) std::abort();
  } else if (config.failure().text().empty()) {
    std::abort();
  }
  return 0;
}
