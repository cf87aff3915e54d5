// MaintainTunnel against the loopback MASQUE server with its tunnel side, on a
// fake clock: handshake before packets, packets both ways, "packet too big",
// rejection and retry, loss with a cancelling and a non-cancelling callback, a
// malformed capsule, a device read that never returns, packets that wait in
// the device leaving together, and a server that misbehaves in each of the
// ways the fixture knows.
#include "orvik/internal/tunnel/maintain_tunnel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "orvik/internal/connectip/ip_packet.h"
#include "orvik/internal/connectip/packet_too_big.h"
#include "testing/masque/masque_server.h"
#include "testing/masque/tunnel_responder.h"

namespace norvale::orvik::tunnel {
namespace {

using norvale::testing::MasqueServer;
using norvale::testing::Quirk;
using norvale::testing::TunnelResponder;
using Packet = std::vector<std::uint8_t>;

constexpr std::chrono::seconds kLimit{20};

// A device fed and read by the test. Reads block until a packet is queued or
// the device is closed; a stuck device ignores the close until Release.
class FakeDevice final : public TunnelDevice {
 public:
  explicit FakeDevice(bool stuck = false) : stuck_(stuck) {}

  Result<std::size_t> ReadPacket(std::span<std::uint8_t> buf) override {
    std::unique_lock lock(mu_);
    ++readers_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ || (!stuck_ && (closed_ || !in_.empty())); });
    --readers_;
    cv_.notify_all();
    if (in_.empty() || closed_ || released_) return Error::New("device closed");
    return PopLocked(buf);
  }
  Result<std::size_t> ReadWaitingPacket(std::span<std::uint8_t> buf) override {
    std::lock_guard lock(mu_);
    if (in_.empty() || closed_ || released_ || stuck_) return std::size_t{0};
    return PopLocked(buf);
  }
  Error WritePacket(std::span<const std::uint8_t> packet) override {
    std::lock_guard lock(mu_);
    out_.emplace_back(packet.begin(), packet.end());
    cv_.notify_all();
    return {};
  }

  void Inject(Packet p) { InjectAll({std::move(p)}); }
  // Queues the packets at once: a reader finds them all waiting.
  void InjectAll(std::vector<Packet> packets) {
    std::lock_guard lock(mu_);
    for (Packet& p : packets) in_.push_back(std::move(p));
    cv_.notify_all();
  }
  // Waits for a written packet that `match` accepts.
  std::optional<Packet> WaitWritten(const std::function<bool(const Packet&)>& match) {
    std::unique_lock lock(mu_);
    std::optional<Packet> found;
    cv_.wait_for(lock, kLimit, [&] {
      for (const Packet& p : out_)
        if (match(p)) {
          found = p;
          return true;
        }
      return false;
    });
    return found;
  }
  // Waits until `n` written packets match; false when they never do.
  bool WaitCount(const std::function<bool(const Packet&)>& match, int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLimit, [&] { return std::count_if(out_.begin(), out_.end(), match) >= n; });
  }
  std::vector<Packet> Written() {
    std::lock_guard lock(mu_);
    return out_;
  }
  bool WaitReaders(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLimit, [&] { return readers_ == n; });
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = released_ = true;
    cv_.notify_all();
  }

 private:
  std::size_t PopLocked(std::span<std::uint8_t> buf) {
    Packet p = std::move(in_.front());
    in_.pop_front();
    std::size_t n = std::min(p.size(), buf.size());
    std::copy_n(p.begin(), n, buf.begin());
    return n;
  }

  const bool stuck_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Packet> in_;
  std::vector<Packet> out_;
  int readers_ = 0;
  bool closed_ = false, released_ = false;
};

Packet Ipv4(std::uint8_t protocol, std::size_t total, const char* src, const char* dst) {
  Packet p(total, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[6] = 0x40;
  p[8] = 64;
  p[9] = protocol;
  inet_pton(AF_INET, src, p.data() + 12);
  inet_pton(AF_INET, dst, p.data() + 16);
  std::uint16_t sum = connectip::ChecksumFinish(connectip::ChecksumAdd(0, {p.data(), 20}));
  p[10] = static_cast<std::uint8_t>(sum >> 8);
  p[11] = static_cast<std::uint8_t>(sum);
  return p;
}

Packet EchoRequest(std::size_t total = 64, std::uint16_t id = 0x1234) {
  Packet p = Ipv4(1, total, "172.16.0.2", "192.0.2.1");
  p[20] = 8;
  p[24] = static_cast<std::uint8_t>(id >> 8), p[25] = static_cast<std::uint8_t>(id);
  std::uint16_t sum = connectip::ChecksumFinish(connectip::ChecksumAdd(0, {p.data() + 20, p.size() - 20}));
  p[22] = static_cast<std::uint8_t>(sum >> 8);
  p[23] = static_cast<std::uint8_t>(sum);
  return p;
}

Packet DnsQuery() {
  // example.com A
  const std::uint8_t query[] = {0xab, 0xcd, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e',
                                3,    'c',  'o', 'm', 0, 0, 1, 0, 1};
  Packet p = Ipv4(17, 20 + 8 + sizeof query, "172.16.0.2", "1.1.1.1");
  p[20] = 0xc0, p[21] = 0x01;  // source port 49153
  p[22] = 0, p[23] = 53;
  p[24] = 0, p[25] = static_cast<std::uint8_t>(8 + sizeof query);
  std::copy(std::begin(query), std::end(query), p.begin() + 28);
  return p;
}

class MaintainTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogOutput(
        [this](std::string_view line) {
          std::lock_guard lock(log_mu_);
          log_.emplace_back(line);
          log_cv_.notify_all();
        },
        LogZone::kUtc);
    auto client_key = norvale::testing::MakeEcKey();
    auto pinned = norvale::testing::MakeEcKey();
    auto server = MasqueServer::Start(norvale::testing::MakeCertificate(pinned, 7, false), pinned.private_der);
    ASSERT_TRUE(server.ok()) << server.error().text();
    server_ = std::move(*server);
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    auto tls = quic::PrepareTlsConfig(client_key.private_der, pinned.public_der,
                                      {norvale::testing::MakeCertificate(client_key)}, "masque.test");
    ASSERT_TRUE(tls.ok());
    config_.tls_config = *tls;
    config_.endpoint = server_->address();
    config_.pre_opened_udp_conn = fd_;
    config_.connect_uri = "https://masque.test";
    config_.device = device_;
  }
  void TearDown() override {
    Stop();
    if (HasFailure()) {
      std::lock_guard lock(log_mu_);
      for (const auto& l : log_) std::fprintf(stderr, "log: %s", l.c_str());
    }
    device_->Close();
    EXPECT_TRUE(device_->WaitReaders(0)) << "a pump stayed in the device";
    server_.reset();
    if (fd_ >= 0) close(fd_);
    ResetLogOutput();
  }

  void UseTunnel(TunnelResponder::Options options) {
    responder_ = TunnelResponder::New(options);
    server_->SetMode({.tunnel = responder_->Handler()});
  }

  void Start() {
    auto [ctx, cancel] = WithCancel(Context::Background(clock_));
    cancel_ = cancel;
    loop_ = std::thread([this, ctx = ctx] {
      MaintainTunnel(ctx, config_);
      returned_.store(true);
    });
  }
  // Cancels and lets the teardown's grace pass on the fake clock.
  void Stop() {
    if (!loop_.joinable()) return;
    cancel_();
    while (!returned_.load()) {
      if (clock_.WaitForTimers(1, std::chrono::milliseconds(50))) clock_.Advance(kPumpShutdownGrace);
    }
    loop_.join();
  }

  bool WaitLog(std::string_view text) {
    std::unique_lock lock(log_mu_);
    return log_cv_.wait_for(lock, kLimit, [&] { return HasLocked(text); });
  }
  bool HasLog(std::string_view text) {
    std::lock_guard lock(log_mu_);
    return HasLocked(text);
  }
  int CountLog(std::string_view text) {
    std::lock_guard lock(log_mu_);
    int n = 0;
    for (const auto& l : log_) n += l.find(text) != std::string::npos;
    return n;
  }
  bool HasLocked(std::string_view text) {
    for (const auto& l : log_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  FakeClock clock_;
  std::unique_ptr<MasqueServer> server_;
  std::shared_ptr<TunnelResponder> responder_;
  std::shared_ptr<FakeDevice> device_ = std::make_shared<FakeDevice>();
  MaintainTunnelConfig config_;
  int fd_ = -1;
  CancelFunc cancel_;
  std::thread loop_;
  std::atomic<bool> returned_{false};
  std::mutex log_mu_;
  std::condition_variable log_cv_;
  std::vector<std::string> log_;
};

TEST_F(MaintainTunnelTest, HandshakeComesFirstThenPacketsFlowBothWays) {
  UseTunnel({.unknown_capsule = true});
  std::atomic<int> handshakes{0}, losses{0};
  std::shared_ptr<connectip::IpConnection> ip;
  std::mutex ip_mu;
  std::condition_variable ip_cv;
  config_.on_handshake_complete = [&](const std::shared_ptr<connectip::IpConnection>& c) {
    std::lock_guard lock(ip_mu);
    ip = c;
    ++handshakes;
    ip_cv.notify_all();
  };
  config_.on_connection_lost = [&](const Error&) { ++losses; };
  Start();
  ASSERT_TRUE(WaitLog("Connected to MASQUE server"));
  EXPECT_TRUE(HasLog("Establishing MASQUE connection to 127.0.0.1:"));
  std::shared_ptr<connectip::IpConnection> conn;
  {
    // The callback follows the log line.
    std::unique_lock lock(ip_mu);
    ASSERT_TRUE(ip_cv.wait_for(lock, kLimit, [&] { return ip != nullptr; }));
    conn = ip;
  }
  EXPECT_EQ(handshakes.load(), 1);
  ASSERT_TRUE(conn->WaitAssigned(Context::Background())) << "an unknown capsule is skipped, not fatal";
  EXPECT_EQ(conn->AssignedAddresses().size(), 1u);
  EXPECT_EQ(conn->Routes().size(), 1u);

  device_->Inject(EchoRequest());
  auto reply = device_->WaitWritten([](const Packet& p) { return p.size() == 64 && p[9] == 1 && p[20] == 0; });
  ASSERT_TRUE(reply) << "ICMP echo reply";
  EXPECT_EQ((*reply)[12], 192);

  device_->Inject(DnsQuery());
  auto answer = device_->WaitWritten([](const Packet& p) { return p[9] == 17 && p[20] == 0 && p[21] == 53; });
  ASSERT_TRUE(answer) << "DNS answer";
  EXPECT_EQ(std::vector<std::uint8_t>(answer->end() - 4, answer->end()), (std::vector<std::uint8_t>{203, 0, 113, 7}));

  Stop();
  EXPECT_EQ(losses.load(), 0) << "no loss callback on cancel";
  EXPECT_TRUE(server_->WaitRecord([](const auto& r) { return !r.close_reasons.empty(); }));
  EXPECT_NE(server_->record().close_reasons.front().find("connect-ip tunnel closed"), std::string::npos);
  EXPECT_EQ(server_->record().connections, 1);
}

TEST_F(MaintainTunnelTest, AnOversizedPacketComesBackAsFragmentationNeeded) {
  UseTunnel({});
  config_.mtu = 9000;  // a buffer larger than any datagram
  Start();
  ASSERT_TRUE(WaitLog("Connected to MASQUE server"));
  Packet big = EchoRequest(8000);
  device_->Inject(big);
  auto icmp = device_->WaitWritten([](const Packet& p) { return p[9] == 1 && p[20] == 3 && p[21] == 4; });
  ASSERT_TRUE(icmp);
  std::size_t mtu = (std::size_t{(*icmp)[26]} << 8) | (*icmp)[27];
  EXPECT_GT(mtu, 1000u);
  EXPECT_LT(mtu, 8000u);
  EXPECT_TRUE(std::equal(icmp->begin() + 28, icmp->end(), big.begin())) << "quotes the original header";
}

// Every packet size from the smallest to the device's MTU crosses the tunnel
// and comes back whole, once path-MTU discovery lets a full packet through.
TEST_F(MaintainTunnelTest, EveryPacketSizeUpToTheMtuComesBackWhole) {
  UseTunnel({});
  Start();
  ASSERT_TRUE(WaitLog("Connected to MASQUE server"));
  std::uint16_t next_id = 1;
  // An echo request of `total` bytes with its own id; the reply of the same
  // size, or the "packet too big" answer quoting it.
  auto exchange = [&](std::size_t total) {
    Packet p = EchoRequest(total);
    const std::uint16_t id = next_id++;
    p[24] = static_cast<std::uint8_t>(id >> 8), p[25] = static_cast<std::uint8_t>(id);
    p[22] = p[23] = 0;
    std::uint16_t sum = connectip::ChecksumFinish(connectip::ChecksumAdd(0, {p.data() + 20, p.size() - 20}));
    p[22] = static_cast<std::uint8_t>(sum >> 8), p[23] = static_cast<std::uint8_t>(sum);
    device_->Inject(p);
    auto has_id = [&](const Packet& q, std::size_t at) {
      return q.size() > at + 1 && q[at] == static_cast<std::uint8_t>(id >> 8) && q[at + 1] == static_cast<std::uint8_t>(id);
    };
    return device_->WaitWritten([&](const Packet& q) {
      if (q[9] != 1) return false;
      if (q[20] == 0) return q.size() == total && has_id(q, 24);  // echo reply
      return q[20] == 3 && q[21] == 4 && has_id(q, 28 + 20 + 4);  // fragmentation needed
    });
  };
  const std::size_t mtu = static_cast<std::size_t>(config_.mtu);
  bool full_fits = false;
  for (int attempt = 0; attempt < 400 && !full_fits; ++attempt) {
    auto answer = exchange(mtu);
    ASSERT_TRUE(answer) << "no answer to a full packet";
    full_fits = (*answer)[20] == 0;
    if (!full_fits) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(full_fits) << "path-MTU discovery never admitted a " << mtu << "-byte packet";
  std::vector<std::size_t> sizes = {28, 29, 30, 31, 32, 33, 64, 65, 255, 256, 576, 1024, 1100, mtu - 2, mtu - 1, mtu};
  for (std::size_t total = 28; total < mtu; total += 37) sizes.push_back(total);
  for (std::size_t total : sizes) {
    auto answer = exchange(total);
    ASSERT_TRUE(answer) << total;
    EXPECT_EQ((*answer)[20], 0) << total << " bytes: an echo reply, not an error";
    EXPECT_EQ(answer->size(), total);
  }
}

TEST_F(MaintainTunnelTest, AnotherSuccessStatusIsRejectedAndRetriedAfterTheDelay) {
  server_->SetMode({.status = 202});
  std::atomic<int> handshakes{0};
  config_.on_handshake_complete = [&](const auto&) { ++handshakes; };
  Start();
  ASSERT_TRUE(WaitLog("Tunnel connection failed: 202 Accepted"));
  ASSERT_TRUE(server_->WaitRecord([](const auto& r) { return !r.close_reasons.empty(); }));
  EXPECT_NE(server_->record().close_reasons.front().find("connect-ip response rejected"), std::string::npos);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(999ms);
  EXPECT_EQ(server_->record().connections, 1);
  clock_.Advance(1ms);
  EXPECT_TRUE(server_->WaitRecord([](const auto& r) { return r.connections == 2; }));
  EXPECT_EQ(handshakes.load(), 0);
}

TEST_F(MaintainTunnelTest, ALossWithACancellingCallbackEndsTheLoop) {
  UseTunnel({.cut_after_handshake = true});
  std::vector<std::string> losses;
  config_.on_connection_lost = [&](const Error& err) {
    losses.push_back(err.text());
    cancel_();
  };
  Start();
  ASSERT_TRUE(WaitLog("Reconnecting..."));
  Stop();
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_EQ(losses[0].rfind("connection closed while reading from IP connection: ", 0), 0u) << losses[0];
  EXPECT_TRUE(HasLog("Tunnel connection lost: connection closed while reading from IP connection: "));
  EXPECT_EQ(server_->record().connections, 1) << "no further attempt";
  EXPECT_EQ(CountLog("Establishing MASQUE connection"), 1);
}

TEST_F(MaintainTunnelTest, ALossWithANonCancellingCallbackReconnectsAfterTheDelay) {
  // The outbound pump parks in a device read that never returns; then a
  // packet makes the server cut the stream.
  device_ = std::make_shared<FakeDevice>(/*stuck=*/true);
  config_.device = device_;
  UseTunnel({.cut_after_datagrams = 1});
  std::atomic<int> losses{0};
  std::shared_ptr<connectip::IpConnection> ip;
  std::mutex ip_mu;
  std::condition_variable ip_cv;
  config_.on_handshake_complete = [&](const std::shared_ptr<connectip::IpConnection>& c) {
    std::lock_guard lock(ip_mu);
    if (!ip) ip = c;
    ip_cv.notify_all();
  };
  config_.on_connection_lost = [&](const Error&) { ++losses; };
  Start();
  {
    std::unique_lock lock(ip_mu);
    ASSERT_TRUE(ip_cv.wait_for(lock, kLimit, [&] { return ip != nullptr; }));
  }
  ASSERT_TRUE(device_->WaitReaders(1));
  std::vector<std::uint8_t> icmp(connectip::kMaxPacketTooBig);
  ASSERT_TRUE(ip->WritePacket(EchoRequest(), icmp).ok());
  ASSERT_TRUE(WaitLog("Reconnecting..."));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(kPumpShutdownGrace);
  ASSERT_TRUE(WaitLog("Pump shutdown grace of 2s expired; a stale TUN reader may still be parked "
                      "(readMu will serialize next cycle)"));
  EXPECT_EQ(losses.load(), 1);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(999ms);
  EXPECT_EQ(server_->record().connections, 1);
  clock_.Advance(1ms);
  EXPECT_TRUE(server_->WaitRecord([](const auto& r) { return r.connections == 2; }));
  EXPECT_TRUE(WaitLog("Connected to MASQUE server"));
}

TEST_F(MaintainTunnelTest, AMalformedCapsuleAbortsTheStreamIntoTheLossChain) {
  UseTunnel({.malformed_capsule = true});
  Error lost;
  config_.on_connection_lost = [&](const Error& err) {
    lost = err;
    cancel_();
  };
  Start();
  ASSERT_TRUE(WaitLog("Reconnecting..."));
  Stop();
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost.text().rfind("connection closed while reading from IP connection: ", 0), 0u) << lost.text();
  EXPECT_TRUE(Is(lost, connectip::ErrMalformedCapsule)) << lost.text();
}

TEST_F(MaintainTunnelTest, ADeviceReadThatNeverReturnsDoesNotHoldTheTeardown) {
  device_ = std::make_shared<FakeDevice>(/*stuck=*/true);
  config_.device = device_;
  UseTunnel({});
  Start();
  ASSERT_TRUE(WaitLog("Connected to MASQUE server"));
  ASSERT_TRUE(device_->WaitReaders(1));
  cancel_();
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(kPumpShutdownGrace);
  loop_.join();
  EXPECT_TRUE(HasLog("Pump shutdown grace of 2s expired"));
  // Closing the device lets the parked pump go (TearDown waits for it).
}

TEST_F(MaintainTunnelTest, PumpsAndAProbeWriterShareTheConnection) {
  UseTunnel({});
  std::shared_ptr<connectip::IpConnection> ip;
  std::mutex ip_mu;
  std::condition_variable ip_cv;
  config_.on_handshake_complete = [&](const std::shared_ptr<connectip::IpConnection>& c) {
    std::lock_guard lock(ip_mu);
    ip = c;
    ip_cv.notify_all();
  };
  Start();
  {
    std::unique_lock lock(ip_mu);
    ASSERT_TRUE(ip_cv.wait_for(lock, kLimit, [&] { return ip != nullptr; }));
  }
  constexpr int kPackets = 200;
  std::thread probe([&] {
    std::vector<std::uint8_t> icmp(connectip::kMaxPacketTooBig);
    Packet q = DnsQuery();
    for (int i = 0; i < kPackets; ++i) (void)ip->WritePacket(q, icmp);
  });
  for (int i = 0; i < kPackets; ++i) device_->Inject(EchoRequest());
  probe.join();
  EXPECT_TRUE(device_->WaitWritten([](const Packet& p) { return p[9] == 1 && p[20] == 0; }));
  Stop();
}

bool IsEchoReply(const Packet& p) { return p.size() >= 28 && p[9] == 1 && p[20] == 0; }
// ICMP "destination unreachable" of any kind, "fragmentation needed" included.
bool IsUnreachable(const Packet& p) { return p.size() >= 28 && p[9] == 1 && p[20] == 3; }

// Packets that wait in the device together leave the socket together: the
// server takes them in trains, fewer datagrams than packets. A packet held
// back for the next leaves even when the next is refused (too big here),
// without any timer of the fake clock.
TEST_F(MaintainTunnelTest, PacketsWaitingInTheDeviceLeaveTogether) {
  UseTunnel({});
  config_.mtu = 9000;  // a buffer larger than any datagram
  Start();
  ASSERT_TRUE(WaitLog("Connected to MASQUE server"));
  std::uint16_t next_id = 1;
  // Queues `count` echo requests at once, the last `last_total` bytes long,
  // and waits for the replies to the others and, when it fits, to the last.
  auto burst = [&](int count, std::size_t last_total) {
    std::vector<Packet> packets;
    const std::uint16_t first = next_id;
    for (int i = 0; i < count; ++i) packets.push_back(EchoRequest(i + 1 < count ? 200 : last_total, next_id++));
    device_->InjectAll(std::move(packets));
    const int fitting = last_total == 200 ? count : count - 1;
    return device_->WaitCount(
        [&](const Packet& p) {
          const std::uint16_t id = static_cast<std::uint16_t>(p.size() >= 26 ? (p[24] << 8) | p[25] : 0);
          return IsEchoReply(p) && id >= first && id < first + fitting;
        },
        fitting);
  };
  constexpr int kBurst = 16;
  bool together = false;
  // The pump may take the first packets before the rest are queued: a few
  // tries.
  for (int attempt = 0; attempt < 20 && !together; ++attempt) {
    const quic::TransportReads before = server_->reads();
    ASSERT_TRUE(burst(kBurst, 200)) << "a reply is missing";
    const quic::TransportReads after = server_->reads();
    together = after.datagrams - before.datagrams < after.packets() - before.packets();
  }
  EXPECT_TRUE(together) << "every packet left on its own";

  // Once the server's acknowledgements of all that are in, nothing arrives
  // that would make the client send the held packets along.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(burst(4, 8000)) << "packets held back for a refused one never left";
  EXPECT_TRUE(device_->WaitWritten([](const Packet& p) { return IsUnreachable(p) && p[21] == 4; }));
}

// For each way a server departs from the main path: what the session goes
// through (1 connecting, 2 connected, 0 lost; "failed" for an attempt that
// ends before the handshake), the error it ends with, the close code the
// server saw on the wire, how the server saw the stream end, and that the
// device only ever got answers (never an ICMP error of our making).
TEST_F(MaintainTunnelTest, AServerThatMisbehaves) {
  enum class Ends { kTolerated, kLost, kDialFails };
  struct Case {
    std::string name;
    MasqueServer::Mode mode;
    Quirk quirk = Quirk::kNone;
    Ends ends = Ends::kTolerated;
    std::vector<std::string> states;
    std::string error;       // in the error the session ended with ("" for none)
    std::string close;       // in what the server recorded of the connection's end
    std::string stream_end;  // in how the server saw the stream end ("" for any)
    std::string log;         // a line the client must have logged ("" for none)
  };
  const std::vector<std::string> kUp = {"1", "2"}, kLost = {"1", "2", "0"};
  const std::string kOurClose = "Application error 0x0 (remote)";
  const Case cases[] = {
      // Tolerated: the tunnel carries on and ends only when stopped.
      {.name = "grease", .mode = {.grease_settings = true}, .quirk = Quirk::kGrease, .states = kUp, .close = kOurClose},
      {.name = "small unknown capsule", .quirk = Quirk::kUnknownCapsule, .states = kUp, .close = kOurClose},
      {.name = "large unknown capsule", .quirk = Quirk::kLargeUnknownCapsule, .states = kUp, .close = kOurClose},
      {.name = "unknown context ids", .quirk = Quirk::kUnknownContextIds, .states = kUp, .close = kOurClose},
      {.name = "DATAGRAM capsules", .quirk = Quirk::kDatagramCapsules, .states = kUp, .close = kOurClose},
      {.name = "datagram without a context id", .quirk = Quirk::kDatagramWithoutContext, .states = kUp,
       .close = kOurClose},
      {.name = "interim response", .mode = {.interim_response = true}, .quirk = Quirk::kUnknownCapsule, .states = kUp,
       .close = kOurClose},
      {.name = "finished unidirectional streams", .quirk = Quirk::kFinishedStreams, .states = kUp, .close = kOurClose},
      {.name = "packet longer than the buffer", .quirk = Quirk::kOversizedPacket, .states = kUp, .close = kOurClose,
       .log = "dropping proxied packet: 1210 bytes do not fit the 1200-byte packet buffer"},
      // Refused before the tunnel is up: the dial ends with code 0 and is retried.
      {.name = "HTTP/3 datagrams without QUIC datagrams",
       .mode = {.quic_datagrams = false},
       .ends = Ends::kDialFails,
       .states = {"1", "failed", "1", "failed"},
       .error = "failed to dial connect-ip: H3_SETTINGS_ERROR: server enabled HTTP/3 datagrams without QUIC "
                "datagram support",
       .close = "Application error 0x0 (remote): \"connect-ip dial failed\""},
      // Refused once the tunnel is up: a connection error with the RFC's code.
      {.name = "GOAWAY naming no request stream", .quirk = Quirk::kGoawayNotRequestStream, .ends = Ends::kLost,
       .states = kLost, .error = "H3_ID_ERROR: GOAWAY names stream 1", .close = "Application error 0x108 (remote)"},
      {.name = "GOAWAY raised", .quirk = Quirk::kGoawayRaised, .ends = Ends::kLost, .states = kLost,
       .error = "H3_ID_ERROR: GOAWAY id 8 above the earlier 4", .close = "Application error 0x108 (remote)"},
      {.name = "MAX_PUSH_ID from the server", .quirk = Quirk::kMaxPushId, .ends = Ends::kLost, .states = kLost,
       .error = "H3_FRAME_UNEXPECTED: MAX_PUSH_ID from a server", .close = "Application error 0x105 (remote)"},
      {.name = "CANCEL_PUSH without MAX_PUSH_ID", .quirk = Quirk::kCancelPush, .ends = Ends::kLost, .states = kLost,
       .error = "H3_ID_ERROR: CANCEL_PUSH", .close = "Application error 0x108 (remote)"},
      {.name = "control stream closed", .quirk = Quirk::kCloseControlStream, .ends = Ends::kLost, .states = kLost,
       .error = "H3_CLOSED_CRITICAL_STREAM: control stream ended", .close = "Application error 0x104 (remote)"},
      // A malformed capsule: a stream error, reset both ways with H3_MESSAGE_ERROR.
      {.name = "malformed ADDRESS_ASSIGN", .quirk = Quirk::kMalformedAddressAssign, .ends = Ends::kLost,
       .states = kLost, .error = "connect-ip stream aborted", .close = kOurClose,
       .stream_end = "reset by the peer with code 0x10e"},
      {.name = "malformed ROUTE_ADVERTISEMENT", .quirk = Quirk::kMalformedRoute, .ends = Ends::kLost, .states = kLost,
       .error = "connect-ip stream aborted", .close = kOurClose, .stream_end = "reset by the peer with code 0x10e"},
      // The server ends the tunnel.
      {.name = "GOAWAY then close", .quirk = Quirk::kGoawayThenClose, .ends = Ends::kLost, .states = kLost,
       .error = "Application error 0x100 (remote)", .close = "Application error 0x100 (local)"},
      {.name = "stream reset", .quirk = Quirk::kResetStream, .ends = Ends::kLost, .states = kLost,
       .error = "reset by the peer with code 0x10c", .close = kOurClose},
      {.name = "application close", .quirk = Quirk::kApplicationClose, .ends = Ends::kLost, .states = kLost,
       .error = "Application error 0x102 (remote)", .close = "Application error 0x102 (local)"},
      {.name = "close under traffic", .quirk = Quirk::kCloseUnderTraffic, .ends = Ends::kLost, .states = kLost,
       .error = "Application error 0x100 (remote)", .close = "Application error 0x100 (local)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(log_mu_);
      log_.clear();
    }
    device_ = std::make_shared<FakeDevice>();
    config_.device = device_;
    returned_.store(false);
    const std::size_t closes_before = server_->record().close_reasons.size();
    responder_ = TunnelResponder::New({.quirk = c.quirk});
    MasqueServer::Mode mode = c.mode;
    mode.tunnel = responder_->Handler();
    server_->SetMode(mode);

    std::mutex mu;
    std::condition_variable cv;
    std::shared_ptr<connectip::IpConnection> ip;
    std::string lost;
    bool lost_seen = false;
    Result<std::size_t> written_at_loss = std::size_t{0};
    config_.on_handshake_complete = [&](const std::shared_ptr<connectip::IpConnection>& conn) {
      std::lock_guard lock(mu);
      ip = conn;
      cv.notify_all();
    };
    config_.on_connection_lost = [&](const Error& err) {
      // A packet sent into the lost connection must fail as closed, never
      // come back as "packet too big".
      std::vector<std::uint8_t> icmp(connectip::kMaxPacketTooBig);
      Result<std::size_t> n = ip->WritePacket(EchoRequest(), icmp);
      // A stream error reaches the server before the teardown closes the
      // connection, which would otherwise overtake it.
      if (!c.stream_end.empty()) {
        EXPECT_TRUE(responder_->WaitEnded(kLimit));
      }
      {
        std::lock_guard lock(mu);
        lost = err.text();
        lost_seen = true;
        written_at_loss = n;
        cv.notify_all();
      }
      cancel_();
    };
    Start();
    if (c.ends == Ends::kDialFails) {
      ASSERT_TRUE(WaitLog("Failed to connect tunnel: "));
      ASSERT_TRUE(clock_.WaitForTimers(1));
      clock_.Advance(config_.reconnect_delay);
      ASSERT_TRUE(WaitLog("Establishing MASQUE connection"));
      std::unique_lock lock(log_mu_);
      ASSERT_TRUE(log_cv_.wait_for(lock, kLimit, [&] {
        return std::count_if(log_.begin(), log_.end(),
                             [](const std::string& l) { return l.find("Failed to connect tunnel: ") != std::string::npos; }) == 2;
      }));
      lock.unlock();
      ASSERT_TRUE(clock_.WaitForTimers(1));
    } else {
      {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, kLimit, [&] { return ip != nullptr; }));
      }
      device_->Inject(EchoRequest());
      ASSERT_TRUE(device_->WaitCount(IsEchoReply, 1)) << "the tunnel works before the server misbehaves";
      if (c.ends == Ends::kTolerated) {
        // The second address comes after everything the quirk put on the stream.
        bool both = false;
        for (int i = 0; i < 20000 && !both; ++i) {
          both = ip->AssignedAddresses().size() == 2;
          if (!both) std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(both) << "the stream was read past the quirk";
        device_->Inject(EchoRequest());
        EXPECT_TRUE(device_->WaitCount(IsEchoReply, 2)) << "the tunnel still carries packets";
        if (!c.log.empty()) {
          EXPECT_TRUE(WaitLog(c.log));
        }
      } else {
        if (c.quirk == Quirk::kCloseUnderTraffic) {
          for (int i = 0; i < 40; ++i) device_->Inject(EchoRequest());
        }
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, kLimit, [&] { return lost_seen; }));
      }
    }
    Stop();
    device_->Close();

    // The state sequence, from the lines the loop logs before each step.
    std::vector<std::string> states;
    std::string failure;
    {
      std::lock_guard lock(log_mu_);
      for (const std::string& l : log_) {
        constexpr std::string_view kFailed = "Failed to connect tunnel: ";
        if (l.find("Establishing MASQUE connection") != std::string::npos) states.push_back("1");
        if (l.find("Connected to MASQUE server") != std::string::npos) states.push_back("2");
        if (l.find("Tunnel connection lost: ") != std::string::npos) states.push_back("0");
        if (auto at = l.find(kFailed); at != std::string::npos) {
          states.push_back("failed");
          if (failure.empty()) failure = l.substr(at + kFailed.size());
        }
      }
    }
    EXPECT_EQ(states, c.states);
    std::string error = c.ends == Ends::kDialFails ? failure : lost;
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    if (c.ends == Ends::kLost) {
      ASSERT_FALSE(written_at_loss.ok()) << "a packet into a lost tunnel came back as ICMP";
      EXPECT_TRUE(connectip::IsClosed(written_at_loss.error())) << written_at_loss.error().text();
    }
    ASSERT_TRUE(server_->WaitRecord([&](const auto& r) { return r.close_reasons.size() > closes_before; }));
    EXPECT_EQ(server_->record().close_reasons[closes_before].rfind(c.close, 0), 0u)
        << server_->record().close_reasons[closes_before];
    if (!c.stream_end.empty()) {
      EXPECT_NE(responder_->end_reason().find(c.stream_end), std::string::npos) << responder_->end_reason();
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(HasLog(c.log));
    }
    for (const Packet& p : device_->Written()) {
      EXPECT_FALSE(IsUnreachable(p)) << "an ICMP error reached the device";
      EXPECT_TRUE(IsEchoReply(p)) << "only answers reach the device";
    }
  }
}

}  // namespace
}  // namespace norvale::orvik::tunnel
