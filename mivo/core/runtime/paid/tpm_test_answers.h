// Canned TPM answers for the paid-evidence tests.
#pragma once

#include <cstdint>

#include "mivo/core/bytes.h"

namespace mivo::paid_testing {

inline Bytes put_be(std::uint64_t v, int bytes) {
  Bytes out;
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  return out;
}

// A successful TPM2_ReadPublic answer whose area is a stub.
inline Bytes read_public_ok() {
  const Bytes area = {0x00, 0x23, 0x00, 0x0b, 0xAA};
  Bytes body = put_be(area.size(), 2);
  body.insert(body.end(), area.begin(), area.end());
  for (const std::uint8_t byte : Bytes{0, 0, 0, 0}) body.push_back(byte);
  Bytes out = put_be(0x8001, 2);
  for (const Bytes& part : {put_be(10 + body.size(), 4), put_be(0, 4), body}) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace mivo::paid_testing
