// Header blocks from a peer: QPACK decoding and the field rules must fail
// cleanly, never crash or leak, on any input.
#include "orvik/internal/http3/message.h"
#include "orvik/internal/http3/qpack.h"

using namespace norvale::orvik::http3;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  QpackDecoder dec(4096);
  auto fields = dec.Decode(0, {data, size});
  if (!fields.ok()) return 0;
  (void)ParseRequestFields(*fields);
  (void)ParseResponseFields(*fields);
  return 0;
}
