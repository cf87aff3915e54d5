// The packet interface between the tunnel and the device chain: one packet per
// call each way. The TUN device sits at the bottom of the chain; byte counting
// and the egress probe wrap it.
#pragma once
#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/result.h"

namespace norvale::orvik::tunnel {

class TunnelDevice {
 public:
  virtual ~TunnelDevice() = default;
  // Reads one packet into `buf`; returns its length.
  virtual Result<std::size_t> ReadPacket(std::span<std::uint8_t> buf) = 0;
  // Reads one packet if one is already waiting, without waiting for it: 0
  // when none waits. A device that cannot tell answers 0.
  virtual Result<std::size_t> ReadWaitingPacket(std::span<std::uint8_t> /*buf*/) { return std::size_t{0}; }
  // Writes one packet.
  virtual Error WritePacket(std::span<const std::uint8_t> packet) = 0;
};

}  // namespace norvale::orvik::tunnel
