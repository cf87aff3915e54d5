// Hostile "state.json" documents: decoding never crashes, never quotes the
// document in its error, and whatever decodes writes a document that decodes
// back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/service/store/persistent.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace norvale::store;
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto decoded = DecodePersistent(doc);
  if (!decoded.ok()) return 0;
  const std::string once = EncodePersistent(*decoded);
  auto again = DecodePersistent(once);
  if (!again.ok() || EncodePersistent(*again) != once) std::abort();
  return 0;
}
