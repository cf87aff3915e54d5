// The whole data path in a network namespace of this test's own: a real TUN
// device, MaintainTunnel over QUIC to the loopback MASQUE server, and the
// server's tunnel side answering. The test sends its own ICMP echo and UDP
// packets through the kernel, and a packet too large for a datagram sent with
// DF set comes back as "fragmentation needed".
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "orvik/internal/tunnel/maintain_tunnel.h"
#include "orvik/internal/tunnel/netstack_adapter.h"
#include "platform/tun/tun_device.h"
#include "testing/masque/masque_server.h"
#include "testing/masque/tunnel_responder.h"
#include "testing/netns/netns.h"

namespace norvale::orvik::tunnel {
namespace {

constexpr int kWaitMs = 20000;

class TunnelNetnsTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns from here at once, and gtest still runs TearDown, so each resource
  // goes into its member as soon as it exists and TearDown checks for the ones that may be absent.
  void SetUp() override {
    ASSERT_FALSE(norvale::testing::netns::PrepareOwnNamespace()) << "not in a namespace of its own";
    auto client_key = norvale::testing::MakeEcKey();
    // This key signs in for the server: its private half goes to the server and its public half to
    // the client's TLS config, so the two must come from the same pair.
    auto pinned = norvale::testing::MakeEcKey();
    auto server = norvale::testing::MasqueServer::Start(norvale::testing::MakeCertificate(pinned, 7, false),
                                                        pinned.private_der);
    ASSERT_TRUE(server.ok()) << server.error().text();
    server_ = std::move(*server);
    responder_ = norvale::testing::TunnelResponder::New({});
    server_->SetMode({.tunnel = responder_->Handler()});

    auto tun = platform::tun::TunDevice::Create(
        {.name = "nvtun%d", .alias = "Norvale Tunnel", .mtu = kTunMtu, .ipv4_prefix = "172.16.0.2/32"});
    ASSERT_TRUE(tun.ok()) << tun.error().text();
    tun_ = *tun;
    ASSERT_FALSE(norvale::testing::netns::Ip({"route", "add", "192.0.2.0/24", "dev", tun_->name()}));

    udp_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free loopback port.
    ASSERT_EQ(bind(udp_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    auto tls = quic::PrepareTlsConfig(client_key.private_der, pinned.public_der,
                                      {norvale::testing::MakeCertificate(client_key)}, "masque.test");
    ASSERT_TRUE(tls.ok());
    config_.tls_config = *tls;
    config_.endpoint = server_->address();
    config_.pre_opened_udp_conn = udp_fd_;
    config_.connect_uri = "https://masque.test";
    config_.device = NewNetstackAdapter(tun_);
    config_.mtu = kTunMtu;
    // The callback hands the connection over under mu_, which the wait below also takes.
    config_.on_handshake_complete = [this](const std::shared_ptr<connectip::IpConnection>& ip) {
      std::lock_guard lock(mu_);
      ip_ = ip;
      cv_.notify_all();
    };
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    // The thread reads config_ from the fixture, so it has to be joined before the fixture goes
    // away.
    loop_ = std::thread([this, ctx = ctx] { MaintainTunnel(ctx, config_); });
    std::shared_ptr<connectip::IpConnection> ip;
    {
      std::unique_lock lock(mu_);
      // The predicate also covers a handshake that completes before this wait begins.
      ASSERT_TRUE(cv_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return ip_ != nullptr; }));
      // Copying the pointer lets WaitAssigned run without mu_, which the callback needs.
      ip = ip_;
    }
    ASSERT_TRUE(ip->WaitAssigned(Context::Background()));
  }
  void TearDown() override {
    if (cancel_) cancel_();
    // The outbound pump is parked in a device read: closing the device lets
    // it go, and the teardown's grace ends on the real clock.
    if (tun_) (void)tun_->Close();
    // Only after this join may the server and the UDP socket go, since the loop works with both.
    if (loop_.joinable()) loop_.join();
    server_.reset();
    if (udp_fd_ >= 0) close(udp_fd_);
  }

  // Waits for the descriptor to be readable (or to hold an error with `err`).
  static bool WaitFd(int fd, short events) {
    // poll reports POLLERR whether or not it is asked for, so passing POLLERR alone waits for an
    // error and ignores readable data.
    pollfd p{.fd = fd, .events = events, .revents = 0};
    return poll(&p, 1, kWaitMs) == 1;
  }

  static constexpr int kTunMtu = 1500;  // larger than any QUIC datagram here
  std::unique_ptr<norvale::testing::MasqueServer> server_;
  std::shared_ptr<norvale::testing::TunnelResponder> responder_;
  std::shared_ptr<platform::tun::TunDevice> tun_;
  MaintainTunnelConfig config_;
  int udp_fd_ = -1;
  CancelFunc cancel_;
  std::thread loop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<connectip::IpConnection> ip_;
};

// The address lies inside the route added in SetUp, which is what steers these packets into the
// TUN device.
sockaddr_in Peer(std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
  return to;
}

TEST_F(TunnelNetnsTest, AnIcmpEchoCrossesTheTunnel) {
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  ASSERT_GE(fd, 0);
  // Type 8 is an echo request; the checksum bytes stay zero while the sum is taken. 0x4e 0x56 is
  // the identifier the reply is recognised by, followed by sequence 1 and eight bytes of data.
  std::uint8_t echo[16] = {8, 0, 0, 0, 0x4e, 0x56, 0, 1, 'n', 'o', 'r', 'v', 'a', 'l', 'e', '!'};
  std::uint32_t sum = 0;
  // The big-endian words add up to 0x1fdc9, the carry folds back in to give 0xfdca, and the
  // complement 0x0235 is stored as 0x02, 0x35.
  for (std::size_t i = 0; i < sizeof echo; i += 2) sum += (echo[i] << 8) | echo[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  echo[2] = static_cast<std::uint8_t>(~sum >> 8);
  echo[3] = static_cast<std::uint8_t>(~sum);
  sockaddr_in to = Peer(0);
  ASSERT_EQ(sendto(fd, echo, sizeof echo, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 16);
  // A raw socket sees every ICMP packet: wait for the reply to ours.
  for (;;) {
    ASSERT_TRUE(WaitFd(fd, POLLIN)) << "no echo reply";
    std::uint8_t buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 20);
    // A raw IPv4 socket delivers the IP header too. Its low nibble counts 32-bit words, so 0x45
    // puts the ICMP part at byte 20; type 0 there is an echo reply.
    std::size_t header = std::size_t{buf[0] & 0x0fu} * 4;
    if (buf[header] == 0 && buf[header + 4] == 0x4e && buf[header + 5] == 0x56) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + header + 8), 8), "norvale!");
      break;
    }
  }
  close(fd);
}

TEST_F(TunnelNetnsTest, AUdpExchangeCrossesTheTunnel) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = Peer(7);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  for (int i = 0; i < 10; ++i) {
    std::string msg = "datagram " + std::to_string(i);
    ASSERT_EQ(send(fd, msg.data(), msg.size(), 0), static_cast<ssize_t>(msg.size()));
    ASSERT_TRUE(WaitFd(fd, POLLIN)) << "no answer to " << msg;
    char buf[64] = {};
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // A failed recv returns -1; clamping it to 0 makes the comparison fail cleanly instead of
    // asking for a huge string.
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), msg);
  }
  close(fd);
}

TEST_F(TunnelNetnsTest, AnOversizedPacketWithDontFragmentGetsFragmentationNeeded) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1, pmtu = IP_PMTUDISC_DO;
  // IP_RECVERR queues the ICMP error with its details, and IP_PMTUDISC_DO sets DF. Both must be in
  // place before the send.
  ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
  ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu), 0);
  sockaddr_in to = Peer(9);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // 1472 bytes plus 28 of IPv4 and UDP headers make exactly 1500, so the device's own MTU lets the
  // send succeed and the refusal has to come back as ICMP.
  std::string big(kTunMtu - 28, 'x');
  ASSERT_EQ(send(fd, big.data(), big.size(), 0), static_cast<ssize_t>(big.size()));

  ASSERT_TRUE(WaitFd(fd, POLLERR)) << "no ICMP error";
  char data[64];
  char control[512];
  iovec iov{.iov_base = data, .iov_len = sizeof data};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // The error queue returns the details as control data; the 64-byte data buffer may cut the
  // original payload short without harm.
  ASSERT_GE(recvmsg(fd, &msg, MSG_ERRQUEUE), 0);
  const sock_extended_err* ee = nullptr;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ee = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
  ASSERT_NE(ee, nullptr);
  EXPECT_EQ(ee->ee_errno, static_cast<std::uint32_t>(EMSGSIZE));
  // This origin tells an ICMP answer from an EMSGSIZE the local stack raised itself.
  EXPECT_EQ(ee->ee_origin, SO_EE_ORIGIN_ICMP);
  EXPECT_EQ(ee->ee_type, ICMP_DEST_UNREACH);
  EXPECT_EQ(ee->ee_code, ICMP_FRAG_NEEDED);
  EXPECT_GT(ee->ee_info, 1000u) << "the MTU a datagram carries";
  EXPECT_LT(ee->ee_info, static_cast<std::uint32_t>(kTunMtu));
  int mtu = 0;
  socklen_t len = sizeof mtu;
  // IP_MTU can be read only on a connected socket.
  ASSERT_EQ(getsockopt(fd, IPPROTO_IP, IP_MTU, &mtu, &len), 0);
  EXPECT_EQ(static_cast<std::uint32_t>(mtu), ee->ee_info) << "the kernel lowered its path MTU";
  close(fd);
}

}  // namespace
}  // namespace norvale::orvik::tunnel
