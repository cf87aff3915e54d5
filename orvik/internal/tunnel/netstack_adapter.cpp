// One-packet calls over the TUN device's list calls. The one-element lists
// live on the stack, so no call allocates.
#include "orvik/internal/tunnel/netstack_adapter.h"

namespace norvale::orvik::tunnel {

Result<std::size_t> NetstackAdapter::ReadPacket(std::span<std::uint8_t> buf) { return ReadOne(buf, true); }

Result<std::size_t> NetstackAdapter::ReadWaitingPacket(std::span<std::uint8_t> buf) { return ReadOne(buf, false); }

Result<std::size_t> NetstackAdapter::ReadOne(std::span<std::uint8_t> buf, bool wait) {
  std::span<std::uint8_t> bufs[1] = {buf};
  std::size_t sizes[1] = {0};
  Result<std::size_t> n = wait ? dev_->Read(bufs, sizes, 0) : dev_->ReadWaiting(bufs, sizes, 0);
  if (!n.ok()) return n.error();
  return *n > 0 ? sizes[0] : 0;
}

Error NetstackAdapter::WritePacket(std::span<const std::uint8_t> packet) {
  std::span<const std::uint8_t> bufs[1] = {packet};
  Result<std::size_t> n = dev_->Write(bufs, 0);
  return n.ok() ? Error() : n.error();
}

std::shared_ptr<NetstackAdapter> NewNetstackAdapter(std::shared_ptr<platform::tun::Device> dev) {
  return std::make_shared<NetstackAdapter>(std::move(dev));
}

}  // namespace norvale::orvik::tunnel
