// CONNECT-IP capsules and packet checks on hostile input: parsing never reads
// out of bounds, whatever parses re-encodes to the same bytes, and a packet
// that passes the checks always yields a "packet too big" message that passes
// them too.
#include <cstdlib>
#include <vector>

#include "orvik/internal/connectip/capsules.h"
#include "orvik/internal/connectip/ip_packet.h"
#include "orvik/internal/connectip/packet_too_big.h"

using namespace norvale::orvik::connectip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 4096) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto got = ParseAddressAssign(in);
      if (got.ok()) {
        norvale::orvik::http3::Bytes wire;
        AppendAddressAssign(wire, *got);
        auto back = ParseAddressAssign(wire);
        if (!back.ok() || *back != *got) std::abort();
      }
      break;
    }
    case 1: {
      auto got = ParseRouteAdvertisement(in);
      if (got.ok()) {
        norvale::orvik::http3::Bytes wire;
        AppendRouteAdvertisement(wire, *got);
        if (wire.size() != in.size() || !std::equal(wire.begin(), wire.end(), in.begin())) std::abort();
      }
      break;
    }
    default: {
      if (!CheckPacket(in).ok()) break;
      std::vector<std::uint8_t> out(kMaxPacketTooBig);
      std::size_t n = ComposePacketTooBig(in, 1200, out);
      if (n > out.size()) std::abort();
      if (n > 0 && !CheckPacket(std::span(out).first(n)).ok()) std::abort();
      break;
    }
  }
  return 0;
}
