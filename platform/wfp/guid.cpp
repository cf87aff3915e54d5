// Text form of GUIDs (see guid.h).
#include "platform/wfp/guid.h"

#include <fmt/format.h>

namespace norvale::platform::wfp {

// Converts a GUID to its braced text and back. GuidText prints the first two bytes of Data4 as the
// fourth group and the other six as the fifth; ParseGuid reads the digits in that same order, so
// text from one gives an equal value through the other.
std::string GuidText(const Guid& g) {
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", g.Data1, g.Data2,
                     g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                     g.Data4[7]);
}

std::optional<Guid> ParseGuid(std::string_view t) {
  if (t.size() != 38 || t.front() != '{' || t.back() != '}') return std::nullopt;
  t = t.substr(1, 36);
  std::uint8_t bytes[16];
  std::size_t n = 0;
  for (std::size_t i = 0; i < t.size();) {
    // With the braces gone the dashes sit at these offsets, and each group between them has an
    // even number of digits. Reading t[i + 1] therefore never crosses a dash or the end.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(t[i]), lo = hex(t[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[n++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  Guid g;
  // The shifts make the first digit pair the most significant whatever the host's byte order:
  // "D63F59E4" becomes 0xD63F59E4.
  g.Data1 = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
  g.Data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
  g.Data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
  return g;
}

}  // namespace norvale::platform::wfp
