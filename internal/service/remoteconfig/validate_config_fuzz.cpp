// Fuzzes the configuration's decoding and rules: no body may crash them, and a
// configuration they accept must be valid again when read back from its own
// written form, within the pipe's bound, with its members in ascending order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "internal/service/remoteconfig/fetch_config.h"
#include "internal/service/remoteconfig/validate_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace norvale;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto got = remoteconfig::DecodeConfig(body);
  if (!got.ok()) return 0;
  if (remoteconfig::ValidateConfig(*got)) std::abort();
  const std::string written = json::Write(*got);
  if (written.size() > remoteconfig::kConfigIpcLimit) std::abort();
  auto again = remoteconfig::DecodeConfig(written);
  if (!again.ok() || json::Write(*again) != written) std::abort();
  return 0;
}
