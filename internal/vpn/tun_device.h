// What the engine needs of a TUN device: it can be closed, it may report its
// adapter's LUID through an optional operation (a device that cannot is
// refused as "tunnel adapter has no LUID"), and it hands the session the
// packet device it reads and writes (none: the device carries no packets).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "platform/wfp/guid.h"

namespace norvale::platform::tun {
class Device;
}

namespace norvale::vpn {

class TunDevice {
 public:
  virtual ~TunDevice() = default;
  virtual Error Close() = 0;
  virtual std::shared_ptr<platform::tun::Device> Packets() { return nullptr; }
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
