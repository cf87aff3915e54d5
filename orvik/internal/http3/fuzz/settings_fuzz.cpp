// SETTINGS parsing: what parses encodes back to a payload that parses the same.
#include <cstdlib>

#include "orvik/internal/http3/settings.h"

using namespace norvale::orvik::http3;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = ParseSettings({data, size});
  if (!parsed.ok()) return 0;
  if (parsed->size() > kMaxSettings) std::abort();
  auto again = ParseSettings(EncodeSettings(*parsed));
  if (!again.ok() || *again != *parsed) std::abort();
  return 0;
}
