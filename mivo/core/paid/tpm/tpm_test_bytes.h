// Builders of TPM 2.0 wire bytes for the tests: big-endian fields and
// concatenation, as a TPM writes its responses.
#pragma once

#include <cstdint>

#include "mivo/core/bytes.h"

namespace mivo::tpm_test {

inline void put16(Bytes& out, std::uint64_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

inline void put32(Bytes& out, std::uint64_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

}  // namespace mivo::tpm_test
