// The MASQUE client's tunnel loop against the quic-go CONNECT-IP peer, a
// server written apart from the client on another QUIC stack: the handshake
// with the pinned server key and the client certificate, the address and
// route capsules, ICMP and UDP started from each side, and a clean stop seen
// from both ends. Also the refusals on each side when a key does not match.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "orvik/internal/connectip/ip_packet.h"
#include "orvik/internal/tunnel/maintain_tunnel.h"
#include "testing/masque/test_pki.h"
#include "testing/masque_peer/masque_peer.h"
#include "testing/runner/prerequisite.h"

namespace norvale::orvik::tunnel {
namespace {

using norvale::testing::MasquePeer;
using Packet = std::vector<std::uint8_t>;

constexpr std::chrono::milliseconds kLimit = MasquePeer::kWaitLimit;
constexpr char kClientAddress[] = "172.16.0.2";
constexpr char kPeerAddress[] = "192.0.2.1";  // where the peer's own packets come from

// The packet device: fed and read by the test, one packet per call.
class FakeDevice final : public TunnelDevice {
 public:
  // Blocks until a packet or Close arrives. Close wins over packets still queued, so a stopping
  // test does not have to drain them.
  Result<std::size_t> ReadPacket(std::span<std::uint8_t> buf) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !in_.empty(); });
    if (closed_) return Error::New("device closed");
    Packet p = std::move(in_.front());
    in_.pop_front();
    // The packet has already left the queue, so one that is too large is lost and the next read
    // gets its successor.
    if (p.size() > buf.size()) return Error::New("packet larger than the buffer");
    std::copy(p.begin(), p.end(), buf.begin());
    return p.size();
  }
  Error WritePacket(std::span<const std::uint8_t> packet) override {
    std::lock_guard lock(mu_);
    // The bytes are copied and stay for the life of the device, so a wait that starts late still
    // finds them.
    out_.emplace_back(packet.begin(), packet.end());
    cv_.notify_all();
    return {};
  }

  void Inject(Packet p) {
    std::lock_guard lock(mu_);
    in_.push_back(std::move(p));
    // One condition serves both the reader and WaitWritten, so waking a single waiter could wake
    // the wrong one.
    cv_.notify_all();
  }
  // Returns the first match among all packets so far and leaves it in place, so a repeated call
  // finds the same one. `match` runs under the lock and must not call the device. Empty after
  // kLimit.
  std::optional<Packet> WaitWritten(const std::function<bool(const Packet&)>& match) {
    std::unique_lock lock(mu_);
    std::optional<Packet> found;
    cv_.wait_for(lock, kLimit, [&] {
      auto it = std::find_if(out_.begin(), out_.end(), match);
      if (it != out_.end()) found = *it;
      return found.has_value();
    });
    return found;
  }
  std::vector<Packet> written() {
    std::lock_guard lock(mu_);
    return out_;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Packet> in_;
  std::vector<Packet> out_;
  bool closed_ = false;
};

// `partial` lets a pseudo-header sum go in first. Over data that includes its own correct checksum
// the result is 0, which is how Parse verifies.
std::uint16_t Sum(std::uint32_t partial, std::span<const std::uint8_t> data) {
  return connectip::ChecksumFinish(connectip::ChecksumAdd(partial, data));
}

std::uint16_t Be16(const Packet& p, std::size_t at) { return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]); }

void PutBe16(Packet& p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}

// Text that is no IPv4 address leaves 0.0.0.0.
std::array<std::uint8_t, 4> V4(const char* text) {
  std::array<std::uint8_t, 4> a{};
  inet_pton(AF_INET, text, a.data());
  return a;
}

// Builds a header of 20 bytes without options: don't-fragment set, time to live 64.
Packet Ipv4(std::uint8_t protocol, const char* src, const char* dst, const Packet& payload) {
  Packet p(20, 0);
  p[0] = 0x45;
  PutBe16(p, 2, static_cast<std::uint16_t>(20 + payload.size()));
  p[6] = 0x40;
  p[8] = 64;
  p[9] = protocol;
  auto s = V4(src), d = V4(dst);
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  // Must run before the payload is appended, since the sum covers all of `p` and may cover only
  // the header.
  PutBe16(p, 10, Sum(0, p));
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// Request (8) and reply (0) share this layout: type, code 0, checksum, id, sequence, data.
Packet Echo(std::uint8_t type, std::uint16_t id, std::uint16_t seq, std::string_view data) {
  Packet m(8, 0);
  m[0] = type;
  PutBe16(m, 4, id);
  PutBe16(m, 6, seq);
  m.insert(m.end(), data.begin(), data.end());
  // Computed last, over the header and data, while its own field is still zero.
  PutBe16(m, 2, Sum(0, m));
  return m;
}

// UDP's checksum also covers the addresses, the protocol and the length. The 8 bytes at offset 12
// are both addresses; 17 and the length are added as 16-bit words. The sum is not folded here, as
// Sum finishes it.
std::uint32_t PseudoHeader(const Packet& ip, std::size_t udp_length) {
  std::uint32_t sum = connectip::ChecksumAdd(0, {ip.data() + 12, 8});
  return sum + 17 + static_cast<std::uint32_t>(udp_length);
}

Packet Udp(const char* src, std::uint16_t sport, const char* dst, std::uint16_t dport, std::string_view data) {
  Packet u(8, 0);
  PutBe16(u, 0, sport);
  PutBe16(u, 2, dport);
  PutBe16(u, 4, static_cast<std::uint16_t>(8 + data.size()));
  u.insert(u.end(), data.begin(), data.end());
  // Wrapped first because the pseudo-header reads the addresses from the finished packet. "hello
  // through the tunnel" is 24 bytes, so the UDP length is 32 and the packet has 52.
  Packet p = Ipv4(17, src, dst, u);
  // Offset 26 is the checksum, 6 bytes into the UDP header. It lies outside the IP header, so the
  // checksum there stays right.
  PutBe16(p, 26, Sum(PseudoHeader(p, u.size()), {p.data() + 20, u.size()}));
  return p;
}

// What the device was given, taken apart; every checksum is checked.
struct Seen {
  std::uint8_t protocol = 0;
  std::string src, dst;
  // 0xff and not 0, since 0 is an echo reply and a UDP packet would otherwise look like one.
  std::uint8_t icmp_type = 0xff;
  std::uint16_t id = 0, seq = 0;          // ICMP echo
  std::uint16_t sport = 0, dport = 0;     // UDP
  std::string data;                       // after the ICMP or UDP header
  // Stays false for a packet that Parse rejects or whose protocol it accepts but finds wrong sums
  // in.
  bool checksums_ok = false;
};

Seen Parse(const Packet& p) {
  Seen s;
  // Needs 20 bytes of IP and 8 of ICMP or UDP, no options, and a total length equal to the size.
  // Anything else comes back with protocol 0, which matches none of the cases.
  if (p.size() < 28 || p[0] != 0x45 || Be16(p, 2) != p.size()) return s;
  char text[INET_ADDRSTRLEN];
  s.protocol = p[9];
  s.src = inet_ntop(AF_INET, p.data() + 12, text, sizeof text);
  s.dst = inet_ntop(AF_INET, p.data() + 16, text, sizeof text);
  const std::span<const std::uint8_t> body(p.data() + 20, p.size() - 20);
  s.data.assign(body.begin() + 8, body.end());
  // The header is summed with its checksum included, so a correct one gives 0.
  s.checksums_ok = Sum(0, {p.data(), 20}) == 0;
  if (s.protocol == 1) {
    s.icmp_type = p[20];
    s.id = Be16(p, 24);
    s.seq = Be16(p, 26);
    s.checksums_ok = s.checksums_ok && Sum(0, body) == 0;
  } else if (s.protocol == 17) {
    s.sport = Be16(p, 20);
    s.dport = Be16(p, 22);
    // The UDP length must fill the packet exactly. A zero checksum field is not excused as "none
    // computed".
    s.checksums_ok = s.checksums_ok && Be16(p, 24) == body.size() && Sum(PseudoHeader(p, body.size()), body) == 0;
  }
  return s;
}

class IndependentPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NORVALE_REQUIRE(norvale::testing::kMasquePeerProgram[0] != '\0',
                    "no masque_peer in this build: golang-go or golang-github-lucas-clemente-quic-go-dev "
                    "was missing when it was configured (scripts/setup installs them)");
    // The sink captures this fixture and is called while the tunnel thread runs, hence the lock.
    // TearDown takes it away again.
    SetLogOutput(
        [this](std::string_view line) {
          std::lock_guard lock(log_mu_);
          log_.emplace_back(line);
          log_cv_.notify_all();
        },
        LogZone::kUtc);
    // The client's own UDP socket, handed over in Start. The port stays 0, so the system picks a
    // free one on the loopback address.
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  }
  // The loop stops first because it uses the socket, the device and the log sink. The peer's lines
  // are printed before the peer is destroyed. The key test also calls this between its rounds, so
  // it must work when nothing was started.
  void TearDown() override {
    Stop();
    if (HasFailure()) {
      std::lock_guard lock(log_mu_);
      for (const auto& l : log_) std::fprintf(stderr, "client: %s", l.c_str());
      if (peer_) {
        for (const auto& l : peer_->lines()) std::fprintf(stderr, "peer: %s\n", l.c_str());
      }
    }
    peer_.reset();
    if (fd_ >= 0) close(fd_);
    ResetLogOutput();
  }

  // Starts the peer presenting `served` and admitting `admitted`, and the
  // client pinning `pinned` with the certificate of `client`.
  void Start(const norvale::testing::TestKey& served, const norvale::testing::TestKey& pinned,
             const norvale::testing::TestKey& admitted, const norvale::testing::TestKey& client) {
    // Serial 7 and filled-in names, unlike the client's certificate below, which takes the
    // defaults of serial 0 and empty names.
    auto peer = MasquePeer::Start({.certificate = norvale::testing::MakeCertificate(served, 7, false),
                                   .private_key = served.private_der,
                                   .client_public_key = admitted.public_der,
                                   .authority = "masque.test"});
    ASSERT_TRUE(peer.ok()) << peer.error().text();
    peer_ = std::move(*peer);
    // The client holds its private key and certificate but only the public half of the key it
    // expects from the peer.
    auto tls = quic::PrepareTlsConfig(client.private_der, pinned.public_der,
                                      {norvale::testing::MakeCertificate(client)}, "masque.test");
    ASSERT_TRUE(tls.ok()) << tls.error().text();
    config_.tls_config = *tls;
    config_.endpoint = peer_->address();
    config_.pre_opened_udp_conn = fd_;
    config_.connect_uri = "https://masque.test";
    config_.device = device_;
    // Keeps the first connection but counts each one, so that a reconnect shows up in
    // `handshakes_`. It shares `log_mu_` and `log_cv_` with the log, and WaitHandshake relies on
    // that.
    config_.on_handshake_complete = [this](const std::shared_ptr<connectip::IpConnection>& c) {
      std::lock_guard lock(log_mu_);
      if (!ip_) ip_ = c;
      ++handshakes_;
      log_cv_.notify_all();
    };
    config_.on_connection_lost = [this](const Error&) { ++losses_; };
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Stored before the thread starts, so Stop can cancel whenever the thread is joinable.
    cancel_ = cancel;
    // The context is copied into the thread, as the local one ends with this function.
    loop_ = std::thread([this, ctx = ctx] { MaintainTunnel(ctx, config_); });
  }
  void Stop() {
    // Makes a second call harmless, and also a call after Start failed before the thread existed.
    if (!loop_.joinable()) return;
    // Cancelled before the device closes, so the read error that follows meets a context that is
    // already done.
    cancel_();
    device_->Close();  // lets the outbound pump leave its read at once
    loop_.join();
  }

  // Null when no handshake came within kLimit.
  std::shared_ptr<connectip::IpConnection> WaitHandshake() {
    std::unique_lock lock(log_mu_);
    log_cv_.wait_for(lock, kLimit, [&] { return ip_ != nullptr; });
    return ip_;
  }
  // Looks once without waiting; use WaitLog for a line that may still be on its way.
  bool HasLog(std::string_view text) {
    std::lock_guard lock(log_mu_);
    return std::any_of(log_.begin(), log_.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
  }
  bool WaitLog(std::string_view text) {
    std::unique_lock lock(log_mu_);
    return log_cv_.wait_for(lock, kLimit, [&] {
      return std::any_of(log_.begin(), log_.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
    });
  }

  std::unique_ptr<MasquePeer> peer_;
  std::shared_ptr<FakeDevice> device_ = std::make_shared<FakeDevice>();
  MaintainTunnelConfig config_;
  int fd_ = -1;
  CancelFunc cancel_;
  std::thread loop_;
  std::atomic<int> handshakes_{0}, losses_{0};
  // Guards `log_` and `ip_`; the counters are atomic and need no lock.
  std::mutex log_mu_;
  std::condition_variable log_cv_;
  std::vector<std::string> log_;
  std::shared_ptr<connectip::IpConnection> ip_;
};

TEST_F(IndependentPeerTest, CarriesIcmpAndUdpBothWaysAndStopsCleanly) {
  const auto served = norvale::testing::MakeEcKey(), client = norvale::testing::MakeEcKey();
  // The served key is the pinned one and the client's key is the admitted one, so both checks
  // pass.
  ASSERT_NO_FATAL_FAILURE(Start(served, served, client, client));

  // The handshake: the peer's certificate passed the pin, the client's was
  // admitted, and the request is the client's extended CONNECT.
  auto ip = WaitHandshake();
  ASSERT_TRUE(ip) << "no CONNECT-IP handshake";
  // The order of these waits does not matter, because WaitLine searches the lines already
  // received.
  EXPECT_TRUE(peer_->WaitLine("connection from 127.0.0.1:"));
  EXPECT_TRUE(peer_->WaitLine("alpn=h3"));
  EXPECT_TRUE(peer_->WaitLine("client settings 0x33=1 0x276=1"));
  auto request = peer_->WaitLine("request ");
  ASSERT_TRUE(request);
  for (const char* field : {":method=\"CONNECT\"", ":protocol=\"cf-connect-ip\"", ":scheme=\"https\"",
                            ":authority=\"masque.test\"", ":path=\"/\"", "capsule-protocol=\"?1\""})
    EXPECT_NE(request->find(field), std::string::npos) << field << " in " << *request;
  EXPECT_TRUE(WaitLog("Connected to MASQUE server"));

  // The capsules that followed the 200.
  auto [assigned_ctx, cancel_assigned] = WithTimeout(Context::Background(), kLimit);
  // The handshake can complete before the capsules are read, so the address is waited for. The
  // routes below are not waited for separately and must have arrived by then.
  ASSERT_TRUE(ip->WaitAssigned(assigned_ctx));
  cancel_assigned();
  ASSERT_EQ(ip->AssignedAddresses().size(), 1u);
  EXPECT_EQ(ip->AssignedAddresses()[0].prefix,
            (connectip::IpPrefix{.address = connectip::IpAddress::V4(172, 16, 0, 2), .length = 32}));
  EXPECT_EQ(ip->Routes(), (std::vector<connectip::IpAddressRange>{
                              {.start = connectip::IpAddress::V4(0, 0, 0, 0),
                               .end = connectip::IpAddress::V4(255, 255, 255, 255)}}));

  // A case sets either `outbound` or `command`, and that decides which side sends first. Fields
  // left out are empty or null, and the loop skips them.
  struct Case {
    const char* name;
    // What the device sends, or the command that makes the peer send first.
    std::function<Packet()> outbound;
    const char* command;
    // What the device must be given, and the device's answer to it if any.
    std::function<bool(const Seen&)> inbound;
    std::function<Packet(const Seen&)> reply;
    const char* peer_line;
  } cases[] = {
      {.name = "ICMP echo from the client",
       .outbound = [] { return Ipv4(1, kClientAddress, kPeerAddress, Echo(8, 0x1234, 1, "ping from the client")); },
       .inbound =
           [](const Seen& s) {
             // Id 0x1234 is the 4660 in the peer's line. The addresses have changed places and the
             // data must come back unchanged.
             return s.protocol == 1 && s.icmp_type == 0 && s.id == 0x1234 && s.seq == 1 && s.src == kPeerAddress &&
                    s.dst == kClientAddress && s.data == "ping from the client";
           },
       .peer_line = "icmp echo request from 172.16.0.2 to 192.0.2.1 id=4660 seq=1 (datagram)"},
      {.name = "UDP from the client",
       .outbound = [] { return Udp(kClientAddress, 40000, kPeerAddress, 7, "hello through the tunnel"); },
       .inbound =
           [](const Seen& s) {
             // The ports have changed places too: sent from 40000 to 7, answered from 7 to 40000.
             return s.protocol == 17 && s.sport == 7 && s.dport == 40000 && s.src == kPeerAddress &&
                    s.dst == kClientAddress && s.data == "hello through the tunnel";
           },
       .peer_line = "udp from 172.16.0.2:40000 to 192.0.2.1:7 len=24"},
      {.name = "ICMP echo from the peer",
       .command = "ping",
       .inbound =
           [](const Seen& s) {
             // The peer picks the id and sequence, so they are not compared here; the reply hands
             // them back and the peer's line shows them.
             return s.protocol == 1 && s.icmp_type == 8 && s.src == kPeerAddress && s.dst == kClientAddress &&
                    s.data == "ping from the peer";
           },
       .reply =
           [](const Seen& s) {
             // Type 0 with the same id, sequence and data, which is what makes it a reply to this
             // request.
             return Ipv4(1, kClientAddress, kPeerAddress, Echo(0, s.id, s.seq, s.data));
           },
       .peer_line = "icmp echo reply from 172.16.0.2 to 192.0.2.1 id=28773 seq=1"},
      {.name = "UDP from the peer",
       .command = "udp 5353 hello from the peer",
       .inbound =
           [](const Seen& s) {
             return s.protocol == 17 && s.sport == 5353 && s.dport == 5353 && s.src == kPeerAddress &&
                    s.dst == kClientAddress && s.data == "hello from the peer";
           },
       .peer_line = "sent udp to 172.16.0.2:5353"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs in order: one side sends, the device must receive, the device may reply, and
    // the peer must report its part.
    if (c.outbound) device_->Inject(c.outbound());
    if (c.command) {
      // An Error is true on failure, so false means that the command was written.
      ASSERT_FALSE(peer_->Send(c.command));
    }
    // Searches everything written since the device was made, so the conditions of the cases must
    // not match each other's packets.
    auto got = device_->WaitWritten([&](const Packet& p) { return c.inbound(Parse(p)); });
    ASSERT_TRUE(got) << "nothing matching reached the device";
    // Kept out of the match, so a wrong checksum is reported as such and does not end in a wait
    // that times out.
    EXPECT_TRUE(Parse(*got).checksums_ok);
    if (c.reply) device_->Inject(c.reply(Parse(*got)));
    EXPECT_TRUE(peer_->WaitLine(c.peer_line)) << c.peer_line;
  }
  // Type 3 is destination unreachable. UDP packets pass, as their `icmp_type` stays 0xff.
  for (const Packet& p : device_->written())
    EXPECT_NE(Parse(p).icmp_type, 3) << "no locally made ICMP error on this path";

  // A clean stop: the client closes with its own code and reason, no loss is
  // reported, and the peer then stops by itself.
  Stop();
  // The peer is still running here, so the line shows that it saw the client's close and not its
  // own shutdown.
  EXPECT_TRUE(peer_->WaitLine("closed by client code=0x0 reason=\"connect-ip tunnel closed\""));
  // Read after Stop has joined the loop, so a late loss would already be counted.
  EXPECT_EQ(losses_.load(), 0);
  EXPECT_EQ(handshakes_.load(), 1);
  // 0 is the peer's own exit status; a peer that had to be killed gives -1.
  EXPECT_EQ(peer_->Stop(), 0);
  // The last output may still be in the pipe after the exit, and the wait covers the time the
  // reader needs for it.
  EXPECT_TRUE(peer_->WaitLine("stopped"));
}

TEST_F(IndependentPeerTest, AKeyThatDoesNotMatchEndsTheHandshakeOnEitherSide) {
  struct Case {
    const char* name;
    bool peer_serves_other_key;
    bool client_uses_other_key;
    const char* client_log;  // in "Failed to connect tunnel: ..."
    // When null, the loop checks no refusal line on the peer's side.
    const char* peer_line;   // null: the peer never sees the client certificate
  } cases[] = {
      {.name = "the peer's key is not the pinned one",
       .peer_serves_other_key = true,
       .client_log = "remote endpoint has a different public key than what we trust in config.json"},
      {.name = "the client's key is not admitted",
       .client_uses_other_key = true,
       .client_log = "Failed to connect tunnel: ",
       .peer_line = "refused: client certificate carries another key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once, so each round, the first included, gives up the
    // old socket, peer and log sink before it opens new ones.
    TearDown();
    SetUp();
    {
      std::lock_guard lock(log_mu_);
      // The fixture's members survive TearDown. A "Failed to connect" line from the round before
      // would satisfy WaitLog at once.
      log_.clear();
      ip_ = nullptr;
    }
    // Stop closed the previous device for good, and its reads would fail immediately.
    device_ = std::make_shared<FakeDevice>();
    const auto pinned = norvale::testing::MakeEcKey(), admitted = norvale::testing::MakeEcKey();
    const auto other = norvale::testing::MakeEcKey();
    // Each round changes one key: first the peer serves `other` while the client pins `pinned`,
    // then the client presents `other` while the peer admits `admitted`. The other side's check
    // would pass.
    ASSERT_NO_FATAL_FAILURE(Start(c.peer_serves_other_key ? other : pinned, pinned, admitted,
                                  c.client_uses_other_key ? other : admitted));
    ASSERT_TRUE(WaitLog("Failed to connect tunnel: "));
    // For the peer's key this requires the exact cause; for the client's it repeats the general
    // prefix, and the peer's line below gives the cause.
    EXPECT_TRUE(HasLog(c.client_log)) << c.client_log;
    if (c.peer_line) {
      EXPECT_TRUE(peer_->WaitLine(c.peer_line));
    }
    Stop();
    // Checked after the loop has been joined. The counter is not reset between rounds, so zero has
    // to hold for all rounds so far.
    EXPECT_EQ(handshakes_.load(), 0);
    // The refusal must come before HTTP: no request line may appear at the peer.
    for (const auto& l : peer_->lines()) EXPECT_EQ(l.find("request "), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace norvale::orvik::tunnel
