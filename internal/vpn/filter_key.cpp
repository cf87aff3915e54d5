// Filter keys from a digest (see filter_key.h).
#include "internal/vpn/filter_key.h"

#include <string>

#include <openssl/evp.h>

namespace norvale::vpn {

platform::wfp::Guid filterKey(int i) {
  std::string text = "Norvale.Service.v1.filter." + std::to_string(i);
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), d, &len, EVP_sha256(), nullptr);
  platform::wfp::Guid g;
  // Memory order: the first three fields little-endian, the last eight bytes as they are.
  g.Data1 = std::uint32_t{d[0]} | std::uint32_t{d[1]} << 8 | std::uint32_t{d[2]} << 16 | std::uint32_t{d[3]} << 24;
  g.Data2 = static_cast<std::uint16_t>(d[4] | d[5] << 8);
  g.Data3 = static_cast<std::uint16_t>(d[6] | d[7] << 8);
  for (int k = 0; k < 8; ++k) g.Data4[k] = d[8 + k];
  return g;
}

}  // namespace norvale::vpn
