// See random_identity.h.
#include "orvik/api/random_identity.h"

#include <array>
#include <cstdint>

#include "orvik/api/base64.h"
#include "platform/fs/random.h"

namespace norvale::orvik::api {

Result<std::string> GenerateRandomWgPubkey() {
  std::array<std::uint8_t, 32> key{};
  if (Error err = platform::FillRandom(key)) return err;
  return EncodeBase64(key);
}

Result<std::string> GenerateRandomAndroidSerial() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<std::uint8_t, 8> raw{};
  if (Error err = platform::FillRandom(raw)) return err;
  std::string out;
  out.reserve(raw.size() * 2);
  for (std::uint8_t b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

}  // namespace norvale::orvik::api
