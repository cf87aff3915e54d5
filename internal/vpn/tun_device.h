// What the engine needs of a TUN device: it can be closed, and it may report
// its adapter's LUID through an optional operation (a device that cannot is
// refused as "tunnel adapter has no LUID").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "platform/wfp/guid.h"

namespace norvale::vpn {

class TunDevice {
 public:
  virtual ~TunDevice() = default;
  virtual Error Close() = 0;
};

// The optional LUID operation of a device.
class LuidReporter {
 public:
  virtual ~LuidReporter() = default;
  virtual std::uint64_t LUID() const = 0;
};

// The TUN device constructor: an adapter with a name, a requested adapter GUID
// and an MTU.
using TunConstructor =
    std::function<Result<std::unique_ptr<TunDevice>>(std::string_view name, const platform::wfp::Guid& guid, int mtu)>;

}  // namespace norvale::vpn
