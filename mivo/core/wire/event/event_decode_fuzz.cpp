// Fuzzes the stored-envelope reader: any payload either fails with a fixed
// sentence or gives an envelope whose canonical bytes read back to the same
// envelope and the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mivo/core/wire/event/event.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const mivo::Checked<mivo::DecodedEvent> first = mivo::event_decode_stored(text);
  if (!first) {
    if (first.failure().text().empty()) std::abort();
    return 0;
  }
  const mivo::Checked<mivo::DecodedEvent> again = mivo::event_decode_stored(first->canonical);
  if (!again) std::abort();
  if (again->canonical != first->canonical) std::abort();
  // Accepted floats are finite, so envelope equality is exact.
  if (!(again->event == first->event)) std::abort();
  return 0;
}
