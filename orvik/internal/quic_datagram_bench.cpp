// Throughput of 1,200-byte HTTP datagrams from a client to the loopback MASQUE
// server once path-MTU discovery lets them through, beside plain UDP
// send/recv of 1,200-byte packets measured in the same run. Both report
// delivered packets per second, Mbit/s and the share lost.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "orvik/internal/connect_tunnel.h"
#include "testing/masque/masque_server.h"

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

void Report(benchmark::State& state, std::uint64_t sent, std::uint64_t delivered) {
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
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (sendto(tx, packet, sizeof(packet), 0, reinterpret_cast<sockaddr*>(&to), len) == kPacket) ++sent;
    }
  }
  std::uint64_t delivered = Settle([&] { return received.load(); }, sent);
  stop.store(true);
  reader.join();
  close(rx);
  close(tx);
  Report(state, sent, delivered);
}

void BM_QuicHttpDatagrams(benchmark::State& state) {
  testing::TestKey client = testing::MakeEcKey();
  testing::TestKey server_key = testing::MakeEcKey();
  auto server = testing::MasqueServer::Start(testing::MakeCertificate(server_key), server_key.private_der);
  if (!server.ok()) std::abort();
  int fd = LoopbackSocket();
  auto transport = quic::Transport::New(fd);
  auto tls = quic::PrepareTlsConfig(client.private_der, server_key.public_der, {testing::MakeCertificate(client)},
                                    "masque.test");
  if (!transport.ok() || !tls.ok()) std::abort();
  auto tunnel = connectTunnel(Context::Background(), *tls, quic::DefaultQuicConfig(30s, 1200), "https://masque.test",
                              (*server)->address(), **transport);
  if (!tunnel.ok()) {
    state.SkipWithError(tunnel.error().text().c_str());
    return;
  }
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
  std::uint64_t base = (*server)->datagrams_received();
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
  std::uint64_t delivered = Settle([&] { return (*server)->datagrams_received() - base; }, sent);
  quic::ConnectionStats stats = tunnel->quic->Stats();
  Report(state, sent, delivered);
  state.counters["queue_full"] = static_cast<double>(refused);
  state.counters["quic_lost"] = static_cast<double>(stats.datagrams_lost);
  state.counters["path_max"] = static_cast<double>(stats.path_max_udp_payload);
  tunnel->quic->Close(0, "connect-ip tunnel closed");
  transport->reset();
  server->reset();
  close(fd);
}

BENCHMARK(BM_PlainUdp)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_QuicHttpDatagrams)->UseRealTime()->MinTime(1.0);

}  // namespace
}  // namespace norvale::orvik

BENCHMARK_MAIN();
