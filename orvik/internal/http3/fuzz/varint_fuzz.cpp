// Varint reading: never past the input, and every value read encodes back to
// something that reads as the same value.
#include <cstdlib>

#include "orvik/internal/http3/varint.h"

using namespace norvale::orvik::http3;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  std::size_t pos = 0;
  while (auto v = ReadVarint(in, &pos)) {
    if (pos > size || *v > kMaxVarint) std::abort();
    Bytes out;
    AppendVarint(out, *v);
    std::size_t p2 = 0;
    if (out.size() != VarintLength(*v) || ReadVarint(out, &p2) != *v || p2 != out.size()) std::abort();
  }
  return 0;
}
