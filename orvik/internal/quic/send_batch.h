// Packets gathered for one system call. ngtcp2 writes one packet per call;
// when several are written in one go (the transport thread's round of
// acknowledgements, queued datagrams and stream data; a leader's answers) they
// are copied here and handed to the kernel together. Packets of one size to
// one destination, in a row, leave as one train with UDP generic segmentation
// (UDP_SEGMENT: the kernel cuts it into the packets, after the whole train
// has crossed the stack once, or the receiver takes it whole with UDP_GRO);
// the trains leave with one sendmmsg. A kernel that refuses segmentation gets
// the packets one by one from then on. What leaves and when is still decided
// by congestion control and pacing: the batch only changes how many system
// calls carry it. Not thread-safe: its owner serialises its use.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace norvale::orvik::quic {

// The length of the address in `a`, an IPv4 or IPv6 socket address.
inline socklen_t SockaddrLen(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// What left through one socket: packets, and the system calls that carried
// them.
struct SendCounters {
  std::atomic<std::uint64_t> packets{0};
  std::atomic<std::uint64_t> calls{0};
  void Count(std::size_t n, std::size_t syscalls) {
    packets.fetch_add(n, std::memory_order_relaxed);
    calls.fetch_add(syscalls, std::memory_order_relaxed);
  }
};

class SendBatch {
 public:
  static constexpr std::size_t kMaxPackets = 32;
  // Room for any packet on an Ethernet-sized path.
  static constexpr std::size_t kMaxPacketSize = 1500;

  // `counters`, when given, learns of every packet sent.
  explicit SendBatch(SendCounters* counters = nullptr) : counters_(counters) {}

  std::size_t size() const { return count_; }
  // True until the kernel has refused a train: packets then leave one by one.
  bool segments() const { return segment_; }

  // Copies one packet for `to`, sending the batch over `fd` first when it is
  // full. A packet larger than a slot goes out alone at once.
  void Add(int fd, const sockaddr_storage& to, std::span<const std::uint8_t> packet);
  // Sends every gathered packet, in order. A packet the kernel refuses (for
  // example a full socket buffer) is lost, as a single send would lose it,
  // and so is the rest of its train; QUIC's recovery resends what matters.
  void Flush(int fd);

 private:
  struct Packet {
    std::size_t offset;
    std::size_t size;
    sockaddr_storage to;
  };
  // Room for one UDP_SEGMENT control message.
  struct alignas(cmsghdr) Control {
    std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))> bytes;
  };
  // The packets [first, end) as one message, a train when there are several.
  void Prepare(std::size_t msg, std::size_t first, std::size_t end);
  // Sends the packets of a refused train one by one.
  void SendSingly(int fd, std::size_t first, std::size_t end);

  std::array<std::uint8_t, kMaxPackets * kMaxPacketSize> data_;
  std::size_t used_ = 0;
  std::array<Packet, kMaxPackets> packets_;
  std::size_t count_ = 0;
  // One message per train: its first packet, the end of its packets.
  std::array<std::size_t, kMaxPackets + 1> bounds_;
  std::array<iovec, kMaxPackets> iov_;
  std::array<mmsghdr, kMaxPackets> msgs_;
  std::array<Control, kMaxPackets> control_;
  bool segment_ = true;
  SendCounters* counters_;
};

// Sends one packet now.
void SendPacket(int fd, const sockaddr_storage& to, std::span<const std::uint8_t> packet,
                SendCounters* counters = nullptr);

}  // namespace norvale::orvik::quic
