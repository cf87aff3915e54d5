#include "orvik/internal/quic/send_batch.h"

#include <cerrno>
#include <cstring>

namespace norvale::orvik::quic {

void SendPacket(int fd, const sockaddr_storage& to, std::span<const std::uint8_t> packet) {
  for (;;) {
    ssize_t n = sendto(fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&to), SockaddrLen(to));
    if (n >= 0 || errno != EINTR) return;
  }
}

void SendBatch::Add(int fd, const sockaddr_storage& to, std::span<const std::uint8_t> packet) {
  if (packet.size() > kMaxPacketSize) {
    Flush(fd);  // keep the order
    SendPacket(fd, to, packet);
    return;
  }
  if (count_ == kMaxPackets) Flush(fd);
  std::memcpy(bufs_[count_].data(), packet.data(), packet.size());
  to_[count_] = to;
  iov_[count_] = {bufs_[count_].data(), packet.size()};
  msgs_[count_] = {};
  msgs_[count_].msg_hdr.msg_name = &to_[count_];
  msgs_[count_].msg_hdr.msg_namelen = SockaddrLen(to);
  msgs_[count_].msg_hdr.msg_iov = &iov_[count_];
  msgs_[count_].msg_hdr.msg_iovlen = 1;
  ++count_;
}

void SendBatch::Flush(int fd) {
  std::size_t sent = 0;
  while (sent < count_) {
    int n = sendmmsg(fd, msgs_.data() + sent, static_cast<unsigned>(count_ - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      ++sent;  // the first of the rest was refused: it is lost, the others still go
    }
  }
  count_ = 0;
}

}  // namespace norvale::orvik::quic
