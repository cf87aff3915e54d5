// The shared packet-buffer pool.
#include "orvik/internal/tunnel/net_buffer.h"

namespace norvale::orvik::tunnel {

Result<std::shared_ptr<NetBuffer>> NetBuffer::NewNetBuffer(int capacity) {
  // Checked before the cast to an unsigned size, which would turn -1 into a huge capacity.
  if (capacity <= 0) return Error::New("capacity must be greater than 0");
  return std::shared_ptr<NetBuffer>(new NetBuffer(static_cast<std::size_t>(capacity)));
}

NetBuffer::Buffer NetBuffer::Get() {
  {
    std::lock_guard lock(mu_);
    if (!buf_.empty()) {
      Buffer b = std::move(buf_.back());
      buf_.pop_back();
      // Put accepts shortened buffers, so full length is restored here; capacity already matches,
      // so nothing is allocated, and bytes left from an earlier packet stay.
      b.resize(capacity_);
      return b;
    }
  }
  Buffer b;
  b.reserve(capacity_);
  b.resize(capacity_);
  return b;
}

void NetBuffer::Put(Buffer buf) {
  if (buf.capacity() != capacity_) return;
  std::lock_guard lock(mu_);
  buf_.push_back(std::move(buf));
}

}  // namespace norvale::orvik::tunnel
