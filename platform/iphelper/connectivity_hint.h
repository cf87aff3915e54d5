// The connectivity level hint: how far the machine's network reaches (none,
// local, internet), as Windows' network connectivity hint reports it, and a
// notification when it may have changed. On Linux the level is derived from the
// kernel's tables: an IPv4 default route and a usable IPv4 address give
// internet, a usable address alone gives local, otherwise none; it is re-read on
// link, address and route events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/result.h"
#include "platform/iphelper/ip_helper.h"

namespace norvale::iphelper {

// Levels as Windows numbers them.
inline constexpr std::uint32_t kConnectivityUnknown = 0;
inline constexpr std::uint32_t kConnectivityNone = 1;
inline constexpr std::uint32_t kConnectivityLocal = 2;
inline constexpr std::uint32_t kConnectivityInternet = 3;

class ConnectivityHintSource {
 public:
  virtual ~ConnectivityHintSource() = default;
  // The current level.
  virtual Result<std::uint32_t> ReadLevel() = 0;
  // Calls `changed` (on a thread of the source, never blocking it for long)
  // whenever the level may have changed; no initial call.
  virtual Result<std::unique_ptr<Registration>> NotifyChange(std::function<void()> changed) = 0;
};

// The machine's hint source on rtnetlink; one per process.
ConnectivityHintSource& SystemConnectivityHint();

}  // namespace norvale::iphelper
