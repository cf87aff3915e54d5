// The ReadPublic and Certify response parsers on arbitrary bytes: they never
// read out of bounds, and whatever they accept lies within the response and
// within its bounds.
#include <cstdint>
#include <cstdlib>

#include "mivo/core/paid/tpm/tpm_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const mivo::ByteView in(data, size);
  const auto within = [&](const mivo::Bytes& part) { return !part.empty() && part.size() <= mivo::kTpmLargestPart; };
  if (const auto area = mivo::tpm_read_public_response(in); area.ok()) {
    if (!within(*area) || area->size() + 16 > size || size > mivo::kTpmLargestResponse) std::abort();
  } else if (size >= 10 && size <= mivo::kTpmLargestResponse) {
    const std::uint32_t rc = (std::uint32_t{data[6]} << 24) | (std::uint32_t{data[7]} << 16) |
                             (std::uint32_t{data[8]} << 8) | data[9];
    if (area.failure() != 0 && area.failure() != rc) std::abort();
  }
  if (const auto parts = mivo::tpm_certify_response(in); parts.ok()) {
    if (!within(parts->certify_info) || !within(parts->signature)) std::abort();
    if (parts->certify_info.size() + parts->signature.size() + 16 > size) std::abort();
  }
  return 0;
}
