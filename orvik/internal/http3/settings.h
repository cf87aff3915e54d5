// The HTTP/3 SETTINGS frame payload (RFC 9114 §7.2.4): parsed strictly (no
// duplicates, no HTTP/2 identifiers, bounded count, boolean settings 0 or 1)
// and kept in wire order; unknown and grease identifiers are kept but ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "orvik/internal/http3/varint.h"

namespace norvale::orvik::http3 {

inline constexpr std::uint64_t kSettingQpackMaxTableCapacity = 0x01;
inline constexpr std::uint64_t kSettingMaxFieldSectionSize = 0x06;
inline constexpr std::uint64_t kSettingQpackBlockedStreams = 0x07;
inline constexpr std::uint64_t kSettingEnableConnectProtocol = 0x08;  // RFC 9220
inline constexpr std::uint64_t kSettingH3Datagram = 0x33;             // RFC 9297
// The additional setting the MASQUE service expects from its clients.
inline constexpr std::uint64_t kSettingMasqueClient = 0x276;

// Most settings one frame may carry.
inline constexpr std::size_t kMaxSettings = 64;

struct Setting {
  std::uint64_t id = 0;
  std::uint64_t value = 0;
  bool operator==(const Setting&) const = default;
};
using Settings = std::vector<Setting>;

Result<Settings> ParseSettings(std::span<const std::uint8_t> payload);
Bytes EncodeSettings(const Settings& settings);
std::optional<std::uint64_t> FindSetting(const Settings& settings, std::uint64_t id);

}  // namespace norvale::orvik::http3
