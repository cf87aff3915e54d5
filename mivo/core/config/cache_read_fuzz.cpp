// Arbitrary bytes as the stored configuration cache: reading never crashes, and
// a cache that loads writes back to a document that loads as the same cache.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mivo/core/config/cache.h"
#include "mivo/core/config/testing/memory_store.h"
#include "mivo/testing/crypto/openssl_host_crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const mivo::testing::OpenSslHostCrypto crypto;
  mivo::testing::ConfigMemoryStore store;
  store.put(mivo::kConfigCacheDocument, std::string_view(reinterpret_cast<const char*>(data), size));
  const mivo::CacheRead read = mivo::config_cache_read(store);
  if (read.kind != mivo::CacheReadKind::loaded) return 0;
  (void)mivo::config_cache_check_body(crypto, *read.cache);
  (void)mivo::config_cache_observe(*read.cache, {std::string("boot"), 1, 2});
  if (!mivo::config_cache_write(store, *read.cache)) std::abort();
  const mivo::CacheRead again = mivo::config_cache_read(store);
  if (again.kind != mivo::CacheReadKind::loaded || !(*again.cache == *read.cache)) std::abort();
  return 0;
}
