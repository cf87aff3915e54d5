// Fuzzes the address parser against an inet_pton/inet_ntop round trip: a text it
// accepts must be one inet_pton takes, and the address it gives must print and
// parse back to itself.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mivo/core/paid/canonical/canonical.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const mivo::IpAddress parsed = mivo::ip_parse_canonical(text);
  std::uint8_t raw[16] = {};
  const bool nul_free = text.find('\0') == std::string::npos;
  const bool pton = nul_free && size >= 1 && size <= 45 &&
                    (inet_pton(AF_INET, text.c_str(), raw) == 1 || inet_pton(AF_INET6, text.c_str(), raw) == 1);
  if (parsed.valid() != pton) std::abort();
  if (!parsed.valid()) return 0;
  const int family = parsed.family == mivo::IpAddress::Family::v4 ? AF_INET : AF_INET6;
  char out[INET6_ADDRSTRLEN];
  if (inet_ntop(family, parsed.bytes.data(), out, sizeof out) == nullptr) std::abort();
  const mivo::IpAddress again = mivo::ip_parse_canonical(out);
  if (!(again == parsed)) std::abort();
  if (!mivo::ip_text_equal(text, out)) std::abort();
  return 0;
}
