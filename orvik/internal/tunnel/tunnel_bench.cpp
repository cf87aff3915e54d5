// 1,200-byte packets from a socket through a TUN device, across the tunnel to
// the MASQUE server in another process and back, beside a plain UDP forwarder
// between TUN devices and the same process in the same run. Runs in a network
// namespace of its own (the bench re-executes itself under "unshare -n"
// unless already inside one). Reports delivered packets/s, Mbit/s and CPU
// time per packet of this process, and the tunnel's ratio to the forwarder.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "orvik/internal/tunnel/maintain_tunnel.h"
#include "orvik/internal/tunnel/netstack_adapter.h"
#include "platform/dialguard/dial_guard.h"
#include "platform/tun/tun_device.h"
#include "testing/masque/masque_server.h"
#include "testing/masque/tunnel_responder.h"
#include "testing/netns/netns.h"

namespace norvale::orvik::tunnel {
namespace {

constexpr std::size_t kPacket = 1200;
constexpr std::size_t kPayload = kPacket - 28;
constexpr int kWindow = 32;

// What the far-side process tells this one.
struct FarSide {
  std::uint16_t masque_port = 0;
  std::uint16_t plain_port = 0;
};

norvale::testing::TestKey g_client_key, g_pinned;
FarSide g_far;
double g_rate[2] = {0, 0};

int LoopbackSocket(std::uint16_t* port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (port) *port = ntohs(addr.sin_port);
  return fd;
}

// The far side: the MASQUE server with its tunnel side, and a plain UDP
// socket that turns IP packets around the same way. Runs until `control`
// closes.
[[noreturn]] void RunFarSide(int report_fd, int control_fd) {
  auto server = norvale::testing::MasqueServer::Start(norvale::testing::MakeCertificate(g_pinned, 7, false),
                                                      g_pinned.private_der);
  if (!server.ok()) _exit(1);
  auto responder = norvale::testing::TunnelResponder::New({});
  (*server)->SetMode({.tunnel = responder->Handler()});
  FarSide far;
  sockaddr_storage a = (*server)->address();
  far.masque_port = ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  int plain = LoopbackSocket(&far.plain_port);
  if (write(report_fd, &far, sizeof far) != sizeof far) _exit(1);
  std::thread([plain, responder] {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(plain, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      auto answer = responder->Answer(std::span(buf.data(), static_cast<std::size_t>(n)));
      if (!answer.empty())
        sendto(plain, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }).detach();
  char c;
  while (read(control_fd, &c, 1) > 0) {
  }
  _exit(0);
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Sends windows of packets to `dst` through the routes of this namespace and
// counts the answers that come back.
void Pump(benchmark::State& state, const char* dst, int slot) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7);
  inet_pton(AF_INET, dst, &to.sin_addr);
  connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::vector<char> payload(kPayload, 'p'), in(2048);
  std::int64_t delivered = 0, sent = 0;
  double cpu0 = CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < kWindow; ++i) {
      if (send(fd, payload.data(), payload.size(), 0) == static_cast<ssize_t>(payload.size())) ++sent;
    }
    for (int got = 0; got < kWindow;) {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      if (poll(&p, 1, 20) != 1) break;  // the rest were lost
      if (recv(fd, in.data(), in.size(), 0) > 0) ++got, ++delivered;
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = CpuSeconds() - cpu0;
  close(fd);
  g_rate[slot] = static_cast<double>(delivered) / secs;
  state.counters["packets/s"] = g_rate[slot];
  state.counters["Mbit/s"] = g_rate[slot] * kPacket * 8 / 1e6;
  state.counters["cpu_us/packet"] = delivered ? cpu / static_cast<double>(delivered) * 1e6 : 0;
  state.counters["lost_share"] = sent ? 1.0 - static_cast<double>(delivered) / static_cast<double>(sent) : 0;
}

std::shared_ptr<platform::tun::TunDevice> MakeTun(const char* route) {
  auto tun = platform::tun::TunDevice::Create({.name = "nvbench%d", .alias = "", .mtu = 1500, .ipv4_prefix = "172.16.0.2/32"});
  if (!tun.ok()) std::abort();
  if (norvale::testing::netns::Ip({"route", "add", route, "dev", (*tun)->name()})) std::abort();
  return *tun;
}

// Baseline: each TUN packet goes as one plain UDP datagram to the far side,
// whose answer is written back to the TUN device.
void BM_PlainUdpForwarder(benchmark::State& state) {
  auto tun = MakeTun("192.0.2.0/24");
  int fd = LoopbackSocket(nullptr);
  sockaddr_in far{};
  far.sin_family = AF_INET;
  far.sin_port = htons(g_far.plain_port);
  far.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&far), sizeof far);
  std::atomic<bool> stop{false};
  std::thread up([&] {
    std::vector<std::uint8_t> b(2048);
    std::span<std::uint8_t> bufs[1] = {b};
    std::size_t sizes[1];
    for (;;) {
      auto n = tun->Read(bufs, sizes, 0);
      if (!n.ok()) return;
      send(fd, b.data(), sizes[0], 0);
    }
  });
  std::thread down([&] {
    std::vector<std::uint8_t> b(2048);
    while (!stop.load()) {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      if (poll(&p, 1, 50) != 1) continue;
      ssize_t n = recv(fd, b.data(), b.size(), 0);
      if (n <= 0) continue;
      std::span<const std::uint8_t> out[1] = {std::span(b.data(), static_cast<std::size_t>(n))};
      (void)tun->Write(out, 0);
    }
  });
  Pump(state, "192.0.2.1", 0);
  stop = true;
  (void)tun->Close();
  up.join();
  down.join();
  close(fd);
}

void BM_MasqueTunnel(benchmark::State& state) {
  auto tun = MakeTun("198.51.100.0/24");
  int fd = LoopbackSocket(nullptr);
  auto tls = quic::PrepareTlsConfig(g_client_key.private_der, g_pinned.public_der,
                                    {norvale::testing::MakeCertificate(g_client_key)}, "masque.test");
  if (!tls.ok()) std::abort();
  MaintainTunnelConfig config;
  config.tls_config = *tls;
  sockaddr_storage ep{};
  auto* sin = reinterpret_cast<sockaddr_in*>(&ep);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(g_far.masque_port);
  sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  config.endpoint = ep;
  config.pre_opened_udp_conn = fd;
  config.connect_uri = "https://masque.test";
  config.device = NewNetstackAdapter(tun);
  config.mtu = 1500;
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<connectip::IpConnection> ip;
  config.on_handshake_complete = [&](const std::shared_ptr<connectip::IpConnection>& c) {
    std::lock_guard lock(mu);
    ip = c;
    cv.notify_all();
  };
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread loop([&, ctx = ctx] { MaintainTunnel(ctx, config); });
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return ip != nullptr; });
  }
  if (!ip || !ip->WaitAssigned(Context::Background())) std::abort();
  // Let path-MTU discovery admit 1,200-byte packets.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Pump(state, "198.51.100.1", 1);
  cancel();
  (void)tun->Close();
  loop.join();
  close(fd);
}

BENCHMARK(BM_PlainUdpForwarder)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_MasqueTunnel)->UseRealTime()->MinTime(1.0);

}  // namespace
}  // namespace norvale::orvik::tunnel

int main(int argc, char** argv) {
  using namespace norvale;
  if (!platform::InPrivateNetworkNamespace()) {
    // Start again inside a namespace of our own; never touch this one.
    std::vector<char*> args{const_cast<char*>("unshare"), const_cast<char*>("-n")};
    args.insert(args.end(), argv, argv + argc);
    args.push_back(nullptr);
    execvp("unshare", args.data());
    std::perror("unshare");
    return 1;
  }
  if (testing::netns::PrepareOwnNamespace()) return 1;
  orvik::tunnel::g_client_key = testing::MakeEcKey();
  orvik::tunnel::g_pinned = testing::MakeEcKey();
  int report[2], control[2];
  if (pipe(report) != 0 || pipe(control) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    close(control[1]);
    orvik::tunnel::RunFarSide(report[1], control[0]);
  }
  close(report[1]);
  close(control[0]);
  if (read(report[0], &orvik::tunnel::g_far, sizeof orvik::tunnel::g_far) != sizeof orvik::tunnel::g_far) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  close(control[1]);
  waitpid(child, nullptr, 0);
  if (orvik::tunnel::g_rate[0] > 0 && orvik::tunnel::g_rate[1] > 0) {
    double ratio = orvik::tunnel::g_rate[1] / orvik::tunnel::g_rate[0];
    std::printf("tunnel/forwarder delivered-packet ratio: %.2f (target >= 0.5)\n", ratio);
  }
  return 0;
}
