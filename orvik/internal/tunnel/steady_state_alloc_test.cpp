// The per-packet work of this layer allocates nothing once warm: a counting
// allocator watches 10,000 packets move through the TUN adapter, the buffer
// pool, the packet checks and the "packet too big" answer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "orvik/internal/connectip/ip_packet.h"
#include "orvik/internal/connectip/packet_too_big.h"
#include "orvik/internal/tunnel/net_buffer.h"
#include "orvik/internal/tunnel/netstack_adapter.h"

namespace {
thread_local bool counting = false;
thread_local std::size_t allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (counting) ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace norvale::orvik::tunnel {
namespace {

// A TUN device that hands out the same packet and takes any packet, without
// allocating.
class LoopTun final : public platform::tun::Device {
 public:
  explicit LoopTun(std::vector<std::uint8_t> packet) : packet_(std::move(packet)) {}
  Result<std::size_t> Read(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                           std::size_t offset) override {
    std::copy(packet_.begin(), packet_.end(), bufs[0].begin() + static_cast<std::ptrdiff_t>(offset));
    sizes[0] = packet_.size();
    return std::size_t{1};
  }
  Result<std::size_t> Write(std::span<const std::span<const std::uint8_t>> bufs, std::size_t) override {
    written_ += bufs.size();
    return bufs.size();
  }
  std::size_t BatchSize() const override { return 1; }
  Error Close() override { return {}; }
  std::size_t written_ = 0;

 private:
  std::vector<std::uint8_t> packet_;
};

std::vector<std::uint8_t> Udp(std::size_t total) {
  std::vector<std::uint8_t> p(total, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[8] = 64;
  p[9] = 17;
  p[12] = 172, p[13] = 16, p[15] = 2;
  p[16] = 192, p[18] = 2, p[19] = 1;
  return p;
}

TEST(SteadyStateTest, TenThousandPacketsAllocateNothing) {
  auto tun = std::make_shared<LoopTun>(Udp(1200));
  NetstackAdapter adapter(tun);
  auto pool = NetBuffer::NewNetBuffer(1200);
  ASSERT_TRUE(pool.ok());
  std::vector<std::uint8_t> icmp(connectip::kMaxPacketTooBig);
  const connectip::IpPrefix assigned{.address = connectip::IpAddress::V4(172, 16, 0, 2), .length = 32};

  std::size_t answered = 0, checked = 0;
  auto one_packet = [&](int i) {
    NetBuffer::Buffer buf = (*pool)->Get();
    Result<std::size_t> n = adapter.ReadPacket(buf);
    if (n.ok()) {
      std::span<const std::uint8_t> packet = std::span(buf).first(*n);
      Result<connectip::PacketAddresses> a = connectip::CheckPacket(packet);
      if (a.ok() && assigned.Contains(a->source)) ++checked;
      // Every tenth packet is "too big" for a small datagram.
      std::size_t limit = i % 10 == 0 ? 1100 : 1400;
      if (packet.size() > limit) {
        std::size_t m = connectip::ComposePacketTooBig(packet, limit, icmp);
        if (m > 0 && !adapter.WritePacket(std::span(icmp).first(m))) ++answered;
      } else if (!adapter.WritePacket(packet)) {
        ++answered;
      }
    }
    (*pool)->Put(std::move(buf));
  };

  for (int i = 0; i < 100; ++i) one_packet(i);  // warm the pool
  counting = true;
  allocations = 0;
  for (int i = 0; i < 10000; ++i) one_packet(i);
  counting = false;
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(checked, 10100u);
  EXPECT_EQ(answered, 10100u);
}

}  // namespace
}  // namespace norvale::orvik::tunnel
