// Fuzzes the server-origin rule: whatever it accepts must be accepted again
// unchanged (the normalized origin is its own normal form).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mivo/core/platform/host/url_authority.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool loopback = (data[0] & 1) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  mivo::Checked<std::string> origin = mivo::validate_server_origin(text, loopback);
  if (!origin) return 0;
  mivo::Checked<std::string> again = mivo::validate_server_origin(*origin, loopback);
  if (!again || *again != *origin) std::abort();
  if (!mivo::url_host_and_port(*origin)) std::abort();
  return 0;
}
