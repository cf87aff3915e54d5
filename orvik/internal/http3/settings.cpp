/*
 * Turns a SETTINGS payload into id and value pairs and back; the wire form is a bare run of varint
 * pairs with no count, so only the end of the payload ends the list.
 */
#include "orvik/internal/http3/settings.h"

#include <algorithm>

#include "orvik/internal/http3/h3_error.h"

namespace norvale::orvik::http3 {

Result<Settings> ParseSettings(std::span<const std::uint8_t> payload) {
  Settings out;
  std::size_t pos = 0;
  while (pos < payload.size()) {
    auto id = ReadVarint(payload, &pos);
    // A failed id read skips the value read, so an id cut short and an id with no value behind it
    // give the same error.
    auto value = id ? ReadVarint(payload, &pos) : std::nullopt;
    if (!value) return Errorf("{}: truncated SETTINGS frame", ErrFrame);
    // Identifiers 0x00 and 0x02-0x05 belong to HTTP/2 (RFC 9114 §7.2.4.1).
    if (*id == 0x00 || (*id >= 0x02 && *id <= 0x05)) {
      return Errorf("{}: HTTP/2 setting {:#x}", ErrSettings, *id);
    }
    if (std::any_of(out.begin(), out.end(), [&](const Setting& s) { return s.id == *id; })) {
      return Errorf("{}: duplicate setting {:#x}", ErrSettings, *id);
    }
    if ((*id == kSettingH3Datagram || *id == kSettingEnableConnectProtocol) && *value > 1) {
      return Errorf("{}: setting {:#x} has value {}", ErrSettings, *id, *value);
    }
    // Tested before the push, so 64 entries pass and the 65th is refused; this also bounds the
    // linear duplicate search above.
    if (out.size() == kMaxSettings) return Errorf("{}: more than {} settings", ErrExcessiveLoad, kMaxSettings);
    out.push_back({.id = *id, .value = *value});
  }
  return out;
}

Bytes EncodeSettings(const Settings& settings) {
  Bytes out;
  for (const Setting& s : settings) {
    AppendVarint(out, s.id);
    AppendVarint(out, s.value);
  }
  return out;
}

std::optional<std::uint64_t> FindSetting(const Settings& settings, std::uint64_t id) {
  for (const Setting& s : settings) {
    if (s.id == id) return s.value;
  }
  return std::nullopt;
}

}  // namespace norvale::orvik::http3
