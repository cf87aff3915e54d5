// A whole MASQUE session in a network namespace of this test's own: enrolment
// against the registration stand-in, whose endpoint is the MASQUE server
// behind a veth and a default route; the physical adapter found and a UDP
// socket bound to it for real; a real TUN device; the egress probe answered
// inside the tunnel; traffic both ways counted; the server cutting the
// connection; and nothing left behind once StopAndWait returns.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"
#include "internal/network/adapter_cache.h"
#include "internal/network/dialer.h"
#include "internal/network/http/client.h"
#include "orvik/libtunnel/enroll.h"
#include "orvik/libtunnel/tunnel.h"
#include "testing/https/loopback_network.h"
#include "testing/masque/masque_server.h"
#include "testing/masque/tunnel_responder.h"
#include "testing/netns/netns.h"
#include "testing/registration/registration_api.h"

namespace norvale::orvik::libtunnel {
namespace {

namespace ns = norvale::testing::netns;

constexpr int kPackets = 3;
constexpr std::size_t kPayload = 100;
constexpr std::int64_t kPacketBytes = 20 + 8 + kPayload;

std::set<std::string> Entries(const char* dir) {
  std::set<std::string> out;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") out.insert(name);
    }
    closedir(d);
  }
  return out;
}

// Polls `ready` every 10 ms for at most 20 s of real time.
template <typename F>
bool Eventually(F ready) {
  for (int i = 0; i < 2000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

void WriteSysctl(const std::string& path, const char* value) {
  std::ofstream f(path);
  f << value;
}

TEST(TunnelSessionNetns, EnrolConnectProbeCountCutAndStop) {
  ASSERT_FALSE(ns::PrepareOwnNamespace()) << "not in a namespace of its own";
  // No IPv6 chatter on new links: the byte counts are the test's own traffic.
  WriteSysctl("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
  WriteSysctl("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
  std::mutex log_mu;
  std::vector<std::string> log;
  SetLogOutput(
      [&](std::string_view line) {
        std::lock_guard lock(log_mu);
        log.emplace_back(line);
      },
      LogZone::kUtc);
  auto has_log = [&](std::string_view text) {
    std::lock_guard lock(log_mu);
    for (const auto& l : log)
      if (l.find(text) != std::string::npos) return true;
    return false;
  };

  // The far side: the MASQUE server on 10.77.0.1:443 behind the default route.
  auto peer = ns::PeerNamespace::Create();
  ASSERT_TRUE(peer.ok()) << peer.error().text();
  ASSERT_FALSE(ns::AddVeth("nvphys0", "10.77.0.2/24", **peer, "nvlan0", "10.77.0.1/24"));
  ASSERT_FALSE(ns::Ip({"route", "add", "default", "via", "10.77.0.1", "dev", "nvphys0"}));
  norvale::testing::TestKey endpoint_key = norvale::testing::MakeEcKey();
  std::unique_ptr<norvale::testing::MasqueServer> masque;
  auto responder = norvale::testing::TunnelResponder::New({.cut_after_datagrams = 1 + kPackets + 1});
  ASSERT_FALSE((*peer)->Run([&] {
    auto s = norvale::testing::MasqueServer::StartOn("10.77.0.1", 443,
                                                     norvale::testing::MakeCertificate(endpoint_key, 7, false),
                                                     endpoint_key.private_der);
    ASSERT_TRUE(s.ok()) << s.error().text();
    masque = std::move(*s);
  }));
  ASSERT_TRUE(masque);
  masque->SetMode({.tunnel = responder->Handler()});

  // Enrolment hands out the MASQUE server as the endpoint.
  auto api = norvale::testing::RegistrationApi::Start(
      {.endpoint_public_key = endpoint_key.public_der, .endpoint_v4 = "10.77.0.1:0"});
  norvale::testing::LoopbackNetwork net;
  auto client = network::Client::ForTesting(net.Source(), {}, api->ca_pem());
  auto doc = EnrollWithClient(Context::Background(), client, "", "", "", {.origin = api->origin()});
  ASSERT_TRUE(doc.ok()) << doc.error().text();

  auto adapter = network::PhysicalAdapter(Context::Background());
  ASSERT_TRUE(adapter.ok()) << adapter.error().text();
  EXPECT_EQ(adapter->address, "10.77.0.2");
  const std::set<std::string> fds_before = Entries("/proc/self/fd");
  const std::set<std::string> tasks_before = Entries("/proc/self/task");

  auto tun = platform::tun::TunDevice::Create(
      {.name = "nvtun%d", .alias = "Norvale Tunnel", .mtu = 1200, .ipv4_prefix = "172.16.0.2/32"});
  ASSERT_TRUE(tun.ok()) << tun.error().text();
  const std::string tun_name = (*tun)->name();
  ASSERT_FALSE(ns::Ip({"route", "add", "192.0.2.0/24", "dev", tun_name}));
  auto udp = network::ListenUDP(*adapter);
  ASSERT_TRUE(udp.ok()) << udp.error().text();
  const int udp_fd = udp->Release();

  SetSessionSettingsForTesting({.server_name = "masque.test", .connect_uri = "https://masque.test", .port = 443});
  // The session's own waits on a clock that stands still: the probe sends one
  // query however slow this machine is (QUIC keeps the real clock).
  FakeClock clock;
  SetClockForTesting(&clock);
  ASSERT_FALSE(StartDevice(*doc, *tun, udp_fd));
  tun->reset();
  EXPECT_EQ(StateNow(), StateConnecting);
  ASSERT_TRUE(Eventually([] { return StateNow() == StateConnected; })) << StateNow();
  ASSERT_TRUE(Eventually([] { return EgressIP() == "203.0.113.7"; })) << EgressIP();
  EXPECT_TRUE(Eventually([&] { return has_log("[libtunnel] egress probe resolved: 203.0.113.7"); }));
  EXPECT_EQ(BytesIn(), 0) << "the probe's reply is not counted";
  EXPECT_EQ(BytesOut(), 0) << "nor its query";

  // The test's own traffic, both ways.
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7);
  inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
  ASSERT_EQ(connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  std::vector<char> payload(kPayload, 'n'), in(2048);
  for (int i = 0; i < kPackets; ++i) {
    ASSERT_EQ(send(sock, payload.data(), payload.size(), 0), static_cast<ssize_t>(kPayload));
    pollfd p{.fd = sock, .events = POLLIN, .revents = 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1) << "echo " << i;
    ASSERT_EQ(recv(sock, in.data(), in.size(), 0), static_cast<ssize_t>(kPayload));
  }
  // A reply reaches the socket just before its write to the device returns.
  EXPECT_TRUE(Eventually([] { return BytesIn() == kPackets * kPacketBytes; })) << BytesIn();
  EXPECT_EQ(BytesIn(), kPackets * kPacketBytes);
  EXPECT_EQ(BytesOut(), kPackets * kPacketBytes);

  // One more packet makes the server cut the connection.
  ASSERT_EQ(send(sock, payload.data(), payload.size(), 0), static_cast<ssize_t>(kPayload));
  close(sock);
  ASSERT_TRUE(Eventually([] { return StateNow() == StateDisconnected; }));
  EXPECT_EQ(LastError(), "");
  EXPECT_TRUE(has_log("[libtunnel] connection lost post-handshake (gen "));
  EXPECT_TRUE(Eventually([&] { return ns::IndexOf(tun_name) == 0; })) << "the TUN device is closed and gone";
  EXPECT_NE(fcntl(udp_fd, F_GETFD), -1) << "the UDP socket stays open until a stop";

  auto [ctx, cancel] = WithTimeout(Context::Background(), 15s);
  EXPECT_FALSE(StopAndWait(ctx));
  EXPECT_EQ(StateNow(), StateDisconnected);
  EXPECT_TRUE(Eventually([&] { return Entries("/proc/self/fd") == fds_before; })) << "a descriptor was left";
  EXPECT_TRUE(Eventually([&] { return Entries("/proc/self/task").size() <= tasks_before.size(); }))
      << "a thread was left";
  EXPECT_EQ(api->Problems(), std::vector<std::string>{});
  SetClockForTesting(nullptr);
  ResetLogOutput();
  if (::testing::Test::HasFailure() || std::getenv("NORVALE_TEST_LOG")) {
    for (const auto& l : log) std::fprintf(stderr, "log: %s", l.c_str());
  }
}

}  // namespace
}  // namespace norvale::orvik::libtunnel
