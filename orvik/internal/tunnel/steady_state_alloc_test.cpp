// The per-packet work allocates nothing once warm: a counting allocator
// watches 10,000 packets move through the TUN adapter, the buffer pool, the
// packet checks and the "packet too big" answer; and 10,000 packets make the
// whole round trip through the pumps, CONNECT-IP, HTTP/3 datagrams and QUIC to
// the loopback MASQUE server and back. ngtcp2's own allocations, made through
// its allocator hooks, are reported beside it.
#if defined(__GNUC__) && !defined(__clang__)
// g++ pairs the replaced operator new below with std::free inside inlined
// library code and calls it a mismatch; both sides are malloc and free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "orvik/internal/connectip/ip_packet.h"
#include "orvik/internal/connectip/packet_too_big.h"
#include "orvik/internal/tunnel/net_buffer.h"
#include "orvik/internal/quic/connection.h"
#include "orvik/internal/tunnel/maintain_tunnel.h"
#include "orvik/internal/tunnel/netstack_adapter.h"
#include "testing/masque/masque_server.h"
#include "testing/masque/tunnel_responder.h"

namespace {
// Every thread's allocations count while `counting` is set.
std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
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
  allocations = 0;
  counting = true;
  for (int i = 0; i < 10000; ++i) one_packet(i);
  counting = false;
  EXPECT_EQ(allocations.load(), 0u);
  EXPECT_EQ(checked, 10100u);
  EXPECT_EQ(answered, 10100u);
}

// Keeps a window of ICMP echo requests in flight through the tunnel and counts
// the replies; turns the allocation count on for the steady-state stretch.
class WindowDevice final : public TunnelDevice {
 public:
  static constexpr std::size_t kWindow = 8;
  static constexpr std::size_t kWarm = 1000;
  static constexpr std::size_t kCounted = 10000;

  explicit WindowDevice(std::vector<std::uint8_t> request) : request_(std::move(request)) {}

  Result<std::size_t> ReadPacket(std::span<std::uint8_t> buf) override {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return Error::New("device closed");
      if (sent_ - replies_ < kWindow) break;
      // A lost packet must not stall the window: refill it after a pause.
      std::size_t before = replies_;
      if (!cv_.wait_for(lock, std::chrono::milliseconds(200), [&] { return closed_ || replies_ != before; })) {
        sent_ = replies_;
      }
    }
    ++sent_;
    std::copy(request_.begin(), request_.end(), buf.begin());
    return request_.size();
  }
  // While the window has room a request waits, so packets also leave held
  // back for the next one.
  Result<std::size_t> ReadWaitingPacket(std::span<std::uint8_t> buf) override {
    std::lock_guard lock(mu_);
    if (closed_ || sent_ - replies_ >= kWindow) return std::size_t{0};
    ++sent_;
    std::copy(request_.begin(), request_.end(), buf.begin());
    return request_.size();
  }
  Error WritePacket(std::span<const std::uint8_t> packet) override {
    if (packet.size() <= 20 || packet[9] != 1 || packet[20] != 0) return {};
    std::lock_guard lock(mu_);
    ++replies_;
    if (replies_ == kWarm) {
      ngtcp2_before_ = quic::Ngtcp2Allocations();
      allocations = 0;
      counting = true;
    } else if (replies_ == kWarm + kCounted) {
      counting = false;
      ngtcp2_after_ = quic::Ngtcp2Allocations();
      finished_ = true;
    }
    cv_.notify_all();
    return {};
  }

  bool WaitFinished() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return finished_; });
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  quic::Ngtcp2AllocStats ngtcp2_before_, ngtcp2_after_;

 private:
  const std::vector<std::uint8_t> request_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t sent_ = 0, replies_ = 0;
  bool closed_ = false, finished_ = false;
};

std::vector<std::uint8_t> EchoRequest(std::size_t total) {
  std::vector<std::uint8_t> p(total, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[8] = 64;
  p[9] = 1;
  p[12] = 172, p[13] = 16, p[15] = 2;
  p[16] = 192, p[18] = 2, p[19] = 1;
  std::uint16_t sum = connectip::ChecksumFinish(connectip::ChecksumAdd(0, {p.data(), 20}));
  p[10] = static_cast<std::uint8_t>(sum >> 8), p[11] = static_cast<std::uint8_t>(sum);
  p[20] = 8;
  sum = connectip::ChecksumFinish(connectip::ChecksumAdd(0, {p.data() + 20, total - 20}));
  p[22] = static_cast<std::uint8_t>(sum >> 8), p[23] = static_cast<std::uint8_t>(sum);
  return p;
}

TEST(SteadyStateTest, TenThousandRoundTripsThroughTheTunnelAllocateNothing) {
  auto client_key = norvale::testing::MakeEcKey();
  auto pinned = norvale::testing::MakeEcKey();
  auto server =
      norvale::testing::MasqueServer::Start(norvale::testing::MakeCertificate(pinned, 7, false), pinned.private_der);
  ASSERT_TRUE(server.ok()) << server.error().text();
  auto responder = norvale::testing::TunnelResponder::New({});
  (*server)->SetMode({.tunnel = responder->Handler()});
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  auto tls = quic::PrepareTlsConfig(client_key.private_der, pinned.public_der,
                                    {norvale::testing::MakeCertificate(client_key)}, "masque.test");
  ASSERT_TRUE(tls.ok());
  auto device = std::make_shared<WindowDevice>(EchoRequest(1000));
  MaintainTunnelConfig config;
  config.tls_config = *tls;
  config.endpoint = (*server)->address();
  config.pre_opened_udp_conn = fd;
  config.connect_uri = "https://masque.test";
  config.device = device;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread loop([&, ctx = ctx] { MaintainTunnel(ctx, config); });

  bool finished = device->WaitFinished();
  counting = false;
  cancel();
  device->Close();
  loop.join();
  close(fd);
  ASSERT_TRUE(finished) << "the round trips did not complete";
  EXPECT_EQ(allocations.load(), 0u) << "allocations over " << WindowDevice::kCounted << " round trips";
  const auto& b = device->ngtcp2_before_;
  const auto& a = device->ngtcp2_after_;
  std::printf("ngtcp2 over %zu round trips (both peers): %llu allocations, %llu frees (%llu allocations before)\n",
              WindowDevice::kCounted, static_cast<unsigned long long>(a.allocations - b.allocations),
              static_cast<unsigned long long>(a.frees - b.frees), static_cast<unsigned long long>(b.allocations));
  EXPECT_GT(b.allocations, 0u) << "the allocator hooks see ngtcp2's allocations";
  ::testing::Test::RecordProperty("ngtcp2_allocations", std::to_string(a.allocations - b.allocations));
}

}  // namespace
}  // namespace norvale::orvik::tunnel
