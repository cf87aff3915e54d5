#include "orvik/internal/quic/send_batch.h"

#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

namespace norvale::orvik::quic {

namespace {

bool SameDestination(const sockaddr_storage& a, const sockaddr_storage& b) {
  return a.ss_family == b.ss_family && std::memcmp(&a, &b, SockaddrLen(a)) == 0;
}

// The errors of a kernel, socket or route that cannot segment UDP.
bool SegmentationRefused(int err) { return err == EIO || err == EINVAL || err == EOPNOTSUPP || err == ENOPROTOOPT; }

}  // namespace

void SendPacket(int fd, const sockaddr_storage& to, std::span<const std::uint8_t> packet, SendCounters* counters) {
  if (counters) counters->Count(1, 1);
  for (;;) {
    ssize_t n = sendto(fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&to), SockaddrLen(to));
    if (n >= 0 || errno != EINTR) return;
  }
}

void SendBatch::Add(int fd, const sockaddr_storage& to, std::span<const std::uint8_t> packet) {
  if (packet.size() > kMaxPacketSize) {
    Flush(fd);  // keep the order
    SendPacket(fd, to, packet, counters_);
    return;
  }
  if (count_ == kMaxPackets) Flush(fd);
  std::memcpy(data_.data() + used_, packet.data(), packet.size());
  packets_[count_] = {.offset = used_, .size = packet.size(), .to = to};
  used_ += packet.size();
  ++count_;
}

void SendBatch::Prepare(std::size_t msg, std::size_t first, std::size_t end) {
  const Packet& head = packets_[first];
  const Packet& last = packets_[end - 1];
  iov_[msg] = {data_.data() + head.offset, last.offset + last.size - head.offset};
  msgs_[msg] = {};
  msghdr& h = msgs_[msg].msg_hdr;
  h.msg_name = const_cast<sockaddr_storage*>(&head.to);
  h.msg_namelen = SockaddrLen(head.to);
  h.msg_iov = &iov_[msg];
  h.msg_iovlen = 1;
  if (end - first > 1) {
    h.msg_control = control_[msg].bytes.data();
    h.msg_controllen = sizeof(control_[msg].bytes);
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto segment = static_cast<std::uint16_t>(head.size);
    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
  }
}

void SendBatch::SendSingly(int fd, std::size_t first, std::size_t end) {
  if (counters_) counters_->Count(0, end - first);  // the packets are counted already
  for (std::size_t i = first; i < end; ++i) {
    SendPacket(fd, packets_[i].to, {data_.data() + packets_[i].offset, packets_[i].size});
  }
}

void SendBatch::Flush(int fd) {
  // Cut the packets into trains: one destination, every packet but the last
  // of the train's first size, the last no larger.
  std::size_t msgs = 0;
  for (std::size_t i = 0; i < count_;) {
    std::size_t end = i + 1;
    if (segment_) {
      const std::size_t size = packets_[i].size;
      while (end < count_ && packets_[end - 1].size == size && packets_[end].size <= size &&
             SameDestination(packets_[end].to, packets_[i].to)) {
        ++end;
      }
    }
    bounds_[msgs] = i;
    Prepare(msgs++, i, end);
    i = end;
  }
  bounds_[msgs] = count_;
  if (counters_ && count_ > 0) counters_->Count(count_, 0);
  std::size_t sent = 0;
  while (sent < msgs) {
    if (counters_) counters_->Count(0, 1);
    int n = sendmmsg(fd, msgs_.data() + sent, static_cast<unsigned>(msgs - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The first of the rest was refused. A train the kernel cannot segment
    // leaves packet by packet, and so does everything after it; anything
    // else refused is lost, and the others still go.
    const std::size_t first = bounds_[sent], end = bounds_[sent + 1];
    if (n < 0 && end - first > 1 && SegmentationRefused(errno)) {
      segment_ = false;
      SendSingly(fd, first, end);
    }
    ++sent;
  }
  count_ = 0;
  used_ = 0;
}

}  // namespace norvale::orvik::quic
