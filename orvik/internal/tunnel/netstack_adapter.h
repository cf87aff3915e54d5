// Adapts a TUN device, which moves lists of packets at an offset, to the
// one-packet-per-call TunnelDevice the pumps use.
#pragma once
#include <memory>

#include "orvik/internal/tunnel/tunnel_device.h"
#include "platform/tun/tun_device.h"

namespace norvale::orvik::tunnel {

class NetstackAdapter final : public TunnelDevice {
 public:
  explicit NetstackAdapter(std::shared_ptr<platform::tun::Device> dev) : dev_(std::move(dev)) {}

  // Read into the caller's buffer as a one-element list at offset 0 and
  // answer the size the device reported for it (0 when nothing was read).
  Result<std::size_t> ReadPacket(std::span<std::uint8_t> buf) override;
  Result<std::size_t> ReadWaitingPacket(std::span<std::uint8_t> buf) override;
  Error WritePacket(std::span<const std::uint8_t> packet) override;

 private:
  // ReadPacket, or ReadWaitingPacket without `wait`.
  Result<std::size_t> ReadOne(std::span<std::uint8_t> buf, bool wait);

  std::shared_ptr<platform::tun::Device> dev_;
};

std::shared_ptr<NetstackAdapter> NewNetstackAdapter(std::shared_ptr<platform::tun::Device> dev);

}  // namespace norvale::orvik::tunnel
