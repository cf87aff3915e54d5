// Packets gathered for one system call. ngtcp2 writes one packet per call;
// when the transport's thread writes several in one round (acknowledgements,
// queued datagrams, stream data) it copies them here and hands them to the
// kernel together with sendmmsg. What leaves and when is still decided by
// congestion control and pacing: the batch only changes how many system calls
// carry it. Not thread-safe: the transport's thread owns it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace norvale::orvik::quic {

// The length of the address in `a`, an IPv4 or IPv6 socket address.
inline socklen_t SockaddrLen(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

class SendBatch {
 public:
  static constexpr std::size_t kMaxPackets = 16;
  // Room for any packet on an Ethernet-sized path.
  static constexpr std::size_t kMaxPacketSize = 1500;

  std::size_t size() const { return count_; }

  // Copies one packet for `to`, sending the batch over `fd` first when it is
  // full. A packet larger than a slot goes out alone at once.
  void Add(int fd, const sockaddr_storage& to, std::span<const std::uint8_t> packet);
  // Sends every gathered packet, in order. A packet the kernel refuses (for
  // example a full socket buffer) is lost, as a single send would lose it;
  // QUIC's recovery resends what matters.
  void Flush(int fd);

 private:
  std::array<std::array<std::uint8_t, kMaxPacketSize>, kMaxPackets> bufs_;
  std::array<sockaddr_storage, kMaxPackets> to_;
  std::array<iovec, kMaxPackets> iov_;
  std::array<mmsghdr, kMaxPackets> msgs_;
  std::size_t count_ = 0;
};

// Sends one packet now.
void SendPacket(int fd, const sockaddr_storage& to, std::span<const std::uint8_t> packet);

}  // namespace norvale::orvik::quic
