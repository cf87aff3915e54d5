// Throughput of 1,200-byte HTTP datagrams from a client to the loopback MASQUE
// server once path-MTU discovery lets them through, beside plain UDP
// send/recv of 1,200-byte packets measured in the same run. Both report
// delivered packets per second, Mbit/s, the share lost and the CPU time of
// this process per delivered packet. Then the round trip of one small packet
// at a time through the QUIC and HTTP/3 layers alone (to the server's tunnel
// side and back), beside the same over plain UDP to an echoing thread. Each
// figure is the median of five repetitions beside their spread (highest minus
// lowest).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "orvik/internal/connect_tunnel.h"
#include "testing/masque/masque_server.h"
#include "testing/masque/tunnel_responder.h"

namespace norvale::orvik {
namespace {

constexpr std::size_t kPacket = 1200;
constexpr int kBatch = 2000;

int LoopbackSocket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
  return fd;
}

// A CONNECT-IP tunnel to a MASQUE server of this process, over a QUIC
// transport on a loopback socket. Closed and released in reverse order.
struct LocalTunnel {
  testing::TestKey client = testing::MakeEcKey();
  testing::TestKey server_key = testing::MakeEcKey();
  std::unique_ptr<testing::MasqueServer> server;
  int fd = -1;
  std::unique_ptr<quic::Transport> transport;
  std::optional<TunnelConnection> tunnel;

  // Dials with the server in `mode`; false (with the state's error set) when
  // the dial failed.
  bool Dial(benchmark::State& state, testing::MasqueServer::Mode mode = {}) {
    auto started = testing::MasqueServer::Start(testing::MakeCertificate(server_key), server_key.private_der);
    if (!started.ok()) std::abort();
    server = std::move(*started);
    server->SetMode(std::move(mode));
    fd = LoopbackSocket();
    auto made = quic::Transport::New(fd);
    auto tls = quic::PrepareTlsConfig(client.private_der, server_key.public_der, {testing::MakeCertificate(client)},
                                      "masque.test");
    if (!made.ok() || !tls.ok()) std::abort();
    transport = std::move(*made);
    auto dialled = connectTunnel(Context::Background(), *tls, quic::DefaultQuicConfig(30s, 1200),
                                 "https://masque.test", server->address(), *transport);
    if (!dialled.ok()) {
      state.SkipWithError(dialled.error().text().c_str());
      return false;
    }
    tunnel = std::move(*dialled);
    return true;
  }

  ~LocalTunnel() {
    if (tunnel) tunnel->quic->Close(0, "connect-ip tunnel closed");
    transport.reset();
    server.reset();
    if (fd >= 0) close(fd);
  }
};

// Waits until a counter stops moving: the receiver has drained what arrived.
std::uint64_t Settle(const std::function<std::uint64_t()>& count, std::uint64_t want) {
  std::uint64_t last = count();
  for (int still = 0; still < 5 && last < want;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::uint64_t now = count();
    still = now == last ? still + 1 : 0;
    last = now;
  }
  return last;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void Report(benchmark::State& state, std::uint64_t sent, std::uint64_t delivered, double cpu) {
  state.counters["cpu_us/pkt"] = delivered ? cpu / static_cast<double>(delivered) * 1e6 : 0;
  state.counters["pkts/s"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
  state.counters["Mbit/s"] =
      benchmark::Counter(static_cast<double>(delivered) * kPacket * 8 / 1e6, benchmark::Counter::kIsRate);
  state.counters["loss%"] = sent ? 100.0 * static_cast<double>(sent - std::min(sent, delivered)) / static_cast<double>(sent) : 0;
}

void BM_PlainUdp(benchmark::State& state) {
  int rx = LoopbackSocket();
  int tx = LoopbackSocket();
  sockaddr_storage to{};
  socklen_t len = sizeof(to);
  getsockname(rx, reinterpret_cast<sockaddr*>(&to), &len);
  timeval tv{0, 100000};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::uint8_t buf[2048];
    while (!stop.load()) {
      if (recv(rx, buf, sizeof(buf), 0) > 0) received.fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::uint8_t packet[kPacket] = {0x45};
  std::uint64_t sent = 0;
  double cpu0 = CpuSeconds();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (sendto(tx, packet, sizeof(packet), 0, reinterpret_cast<sockaddr*>(&to), len) == kPacket) ++sent;
    }
  }
  std::uint64_t delivered = Settle([&] { return received.load(); }, sent);
  double cpu = CpuSeconds() - cpu0;
  stop.store(true);
  reader.join();
  close(rx);
  close(tx);
  Report(state, sent, delivered, cpu);
}

void BM_QuicHttpDatagrams(benchmark::State& state) {
  LocalTunnel local;
  if (!local.Dial(state)) return;
  auto& tunnel = local.tunnel;
  auto& server = local.server;
  // A 1,200-byte packet fits only once path-MTU discovery has raised the limit.
  for (int i = 0; i < 5000 && tunnel->ip->MaxDatagramPayload() < kPacket; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (tunnel->ip->MaxDatagramPayload() < kPacket) {
    state.SkipWithError("path-MTU discovery never allowed 1,200 bytes");
    return;
  }
  std::uint8_t packet[kPacket] = {0x45};
  std::uint64_t sent = 0, refused = 0;
  std::uint64_t base = server->datagrams_received();
  double cpu0 = CpuSeconds();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      Error err = tunnel->ip->SendDatagram(packet);
      if (!err) {
        ++sent;
        continue;
      }
      if (!Is(err, quic::ErrDatagramQueueFull)) std::abort();
      ++refused;
      tunnel->quic->WaitDatagramRoom(Context::Background());
    }
  }
  std::uint64_t delivered = Settle([&] { return server->datagrams_received() - base; }, sent);
  // The server runs in this process too: its share is in the figure.
  double cpu = CpuSeconds() - cpu0;
  quic::ConnectionStats stats = tunnel->quic->Stats();
  Report(state, sent, delivered, cpu);
  state.counters["queue_full"] = static_cast<double>(refused);
  state.counters["quic_lost"] = static_cast<double>(stats.datagrams_lost);
  state.counters["path_max"] = static_cast<double>(stats.path_max_udp_payload);
}

// A small IPv4/UDP packet from the tunnel's assigned address to port 7.
std::vector<std::uint8_t> SmallUdpPacket() {
  std::vector<std::uint8_t> p(28 + 64, 0);
  p[0] = 0x45;
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64, p[9] = 17;
  p[12] = 172, p[13] = 16, p[15] = 2;
  p[16] = 198, p[17] = 51, p[18] = 100, p[19] = 1;
  p[23] = 7;
  p[25] = 8 + 64;
  return p;
}

void ReportRoundTrips(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  auto pct = [&](double q) {
    return us.empty() ? 0.0 : us[std::min(us.size() - 1, static_cast<std::size_t>(q * static_cast<double>(us.size())))];
  };
  state.counters["rtt_p50_us"] = pct(0.5);
  state.counters["rtt_p99_us"] = pct(0.99);
}

// One small packet at a time over plain UDP to an echoing thread: the
// baseline for the round trip below.
void BM_PlainUdpRoundTrip(benchmark::State& state) {
  int echo = LoopbackSocket();
  int fd = LoopbackSocket();
  sockaddr_storage to{};
  socklen_t len = sizeof(to);
  getsockname(echo, reinterpret_cast<sockaddr*>(&to), &len);
  connect(fd, reinterpret_cast<sockaddr*>(&to), len);
  timeval tv{0, 100000};
  setsockopt(echo, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::atomic<bool> stop{false};
  std::thread echoer([&] {
    std::uint8_t buf[2048];
    while (!stop.load()) {
      sockaddr_storage from{};
      socklen_t flen = sizeof(from);
      ssize_t n = recvfrom(echo, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n > 0) sendto(echo, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  });
  std::vector<std::uint8_t> packet = SmallUdpPacket(), in(2048);
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (send(fd, packet.data(), packet.size(), 0) < 0 || recv(fd, in.data(), in.size(), 0) <= 0) continue;
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  stop.store(true);
  echoer.join();
  close(echo);
  close(fd);
  ReportRoundTrips(state, us);
}

// One small packet at a time as an HTTP datagram to the loopback server,
// whose tunnel side answers it: the round trip of the QUIC and HTTP/3 layers
// without the TUN device and the pumps.
void BM_QuicDatagramRoundTrip(benchmark::State& state) {
  auto responder = testing::TunnelResponder::New({});
  LocalTunnel local;
  if (!local.Dial(state, {.tunnel = responder->Handler()})) return;
  auto& tunnel = local.tunnel;
  std::vector<std::uint8_t> packet = SmallUdpPacket(), in(2048);
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (tunnel->ip->SendDatagram(packet)) continue;
    // Loopback loses nothing here: wait without a time limit.
    if (!tunnel->ip->ReceiveDatagram(in).ok()) break;
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  ReportRoundTrips(state, us);
}

double Spread(const std::vector<double>& v) {
  if (v.empty()) return 0;
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return *hi - *lo;
}

BENCHMARK(BM_PlainUdp)->UseRealTime()->MinTime(1.0)->Repetitions(5)->ComputeStatistics("spread", Spread)->DisplayAggregatesOnly(true);
BENCHMARK(BM_QuicHttpDatagrams)->UseRealTime()->MinTime(1.0)->Repetitions(5)->ComputeStatistics("spread", Spread)->DisplayAggregatesOnly(true);
BENCHMARK(BM_PlainUdpRoundTrip)->UseRealTime()->Iterations(2000)->Repetitions(5)->ComputeStatistics("spread", Spread)->DisplayAggregatesOnly(true);
BENCHMARK(BM_QuicDatagramRoundTrip)->UseRealTime()->Iterations(2000)->Repetitions(5)->ComputeStatistics("spread", Spread)->DisplayAggregatesOnly(true);

}  // namespace
}  // namespace norvale::orvik

BENCHMARK_MAIN();
