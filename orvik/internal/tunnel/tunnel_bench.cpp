// Packets from a socket through a TUN device, across the tunnel to the MASQUE
// server in another process and back, beside a plain UDP forwarder between
// TUN devices and the same far process, measured in turns in the same run.
// Runs in a network namespace of its own (the bench re-executes itself under
// "unshare -n" unless already inside one).
//
// Each run of each path measures:
//  - throughput with both directions loaded at once: a window of 1,200-byte
//    packets is kept in flight for a fixed time; "up" is what reached the far
//    side, "down" what came back, each in packets/s and Mbit/s;
//  - CPU time of this process (the client side: device, pumps, QUIC, and the
//    sending socket) per packet that came back;
//  - the round trip of one small packet at a time (p50 and p99).
// The figures are the median of the runs with their spread (lowest–highest),
// then the tunnel's ratio to the forwarder.
//
// Options: --runs N (default 5, at least 5), --seconds S per throughput run
// (default 1), --pings N per round-trip run (default 2000).
#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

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
constexpr std::size_t kPayload = kPacket - 28;  // IPv4 and UDP headers
constexpr std::size_t kSmallPayload = 64;
constexpr int kWindow = 64;
// No answer for this long: what is still in flight counts as lost.
constexpr int kLossPollMs = 20;

// Counters the far-side process keeps in memory shared with this one.
struct FarCounters {
  std::atomic<std::uint64_t> plain_received{0};
  std::atomic<std::uint64_t> tunnel_received{0};
};

// What the far-side process tells this one.
struct FarSide {
  std::uint16_t masque_port = 0;
  std::uint16_t plain_port = 0;
};

norvale::testing::TestKey g_client_key, g_pinned;
FarSide g_far;
FarCounters* g_counters = nullptr;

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
    pthread_setname_np(pthread_self(), "plain-echo");
    std::vector<std::uint8_t> buf(65536), answer;
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(plain, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      g_counters->plain_received.fetch_add(1, std::memory_order_relaxed);
      if (responder->AnswerInto(std::span(buf.data(), static_cast<std::size_t>(n)), answer))
        sendto(plain, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }).detach();
  // The responder counts what came through the tunnel; publish it.
  std::thread([responder] {
    for (;;) {
      g_counters->tunnel_received.store(responder->received(), std::memory_order_relaxed);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

int ConnectedSocket(const char* dst) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7);
  inet_pton(AF_INET, dst, &to.sin_addr);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) std::abort();
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return fd;
}

// One path under test: where its packets go and how many the far side got.
struct Path {
  const char* name;
  const char* dst;
  std::function<std::uint64_t()> far_received;
};

struct Figures {
  double up_pps = 0, down_pps = 0, cpu_us = 0, lost_share = 0, rtt_p50_us = 0, rtt_p99_us = 0;
};

// Keeps a window of packets in flight for `seconds`, sending and receiving
// from one thread so that both directions carry traffic at once.
void Throughput(const Path& path, double seconds, Figures& f) {
  int fd = ConnectedSocket(path.dst);
  std::vector<char> payload(kPayload, 'p'), in(2048);
  std::uint64_t sent = 0, received = 0;
  std::int64_t in_flight = 0;
  std::uint64_t far0 = path.far_received();
  double cpu0 = CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  auto end = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  while (std::chrono::steady_clock::now() < end) {
    while (in_flight < kWindow) {
      if (send(fd, payload.data(), payload.size(), MSG_DONTWAIT) != static_cast<ssize_t>(payload.size())) break;
      ++sent, ++in_flight;
    }
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (poll(&p, 1, kLossPollMs) != 1) {
      in_flight = 0;  // the rest were lost
      continue;
    }
    while (recv(fd, in.data(), in.size(), MSG_DONTWAIT) > 0) {
      ++received;
      if (in_flight > 0) --in_flight;
    }
  }
  double secs = Seconds(std::chrono::steady_clock::now() - t0);
  double cpu = CpuSeconds() - cpu0;
  // Let what is still in flight land before reading the far side's count.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  std::uint64_t far = path.far_received() - far0;
  while (recv(fd, in.data(), in.size(), MSG_DONTWAIT) > 0) {
  }
  close(fd);
  f.up_pps = static_cast<double>(std::min(far, sent)) / secs;
  f.down_pps = static_cast<double>(received) / secs;
  f.cpu_us = received ? cpu / static_cast<double>(received) * 1e6 : 0;
  f.lost_share = sent ? 1.0 - static_cast<double>(received) / static_cast<double>(sent) : 0;
}

// One small packet at a time, `pings` times.
void RoundTrip(const Path& path, int pings, Figures& f) {
  int fd = ConnectedSocket(path.dst);
  std::vector<char> payload(kSmallPayload, 's'), in(2048);
  std::vector<double> rtts;
  rtts.reserve(static_cast<std::size_t>(pings));
  for (int i = 0; i < pings; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (send(fd, payload.data(), payload.size(), 0) != static_cast<ssize_t>(payload.size())) continue;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (poll(&p, 1, 100) != 1) continue;  // lost: not a sample
    if (recv(fd, in.data(), in.size(), 0) <= 0) continue;
    rtts.push_back(Seconds(std::chrono::steady_clock::now() - t0) * 1e6);
  }
  close(fd);
  std::sort(rtts.begin(), rtts.end());
  auto pct = [&](double q) {
    return rtts.empty() ? 0.0 : rtts[std::min(rtts.size() - 1, static_cast<std::size_t>(q * static_cast<double>(rtts.size())))];
  };
  f.rtt_p50_us = pct(0.50);
  f.rtt_p99_us = pct(0.99);
}

std::shared_ptr<platform::tun::TunDevice> MakeTun(const char* route) {
  auto tun = platform::tun::TunDevice::Create({.name = "nvbench%d", .alias = "", .mtu = 1500, .ipv4_prefix = "172.16.0.2/32"});
  if (!tun.ok()) std::abort();
  if (norvale::testing::netns::Ip({"route", "add", route, "dev", (*tun)->name()})) std::abort();
  return *tun;
}

// Baseline: each TUN packet goes as one plain UDP datagram to the far side,
// whose answer is written back to the TUN device.
class PlainForwarder {
 public:
  PlainForwarder() : tun_(MakeTun("192.0.2.0/24")), fd_(LoopbackSocket(nullptr)) {
    sockaddr_in far{};
    far.sin_family = AF_INET;
    far.sin_port = htons(g_far.plain_port);
    far.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd_, reinterpret_cast<sockaddr*>(&far), sizeof far);
    up_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "forward-up");
      std::vector<std::uint8_t> b(2048);
      std::span<std::uint8_t> bufs[1] = {b};
      std::size_t sizes[1];
      for (;;) {
        auto n = tun_->Read(bufs, sizes, 0);
        if (!n.ok()) return;
        send(fd_, b.data(), sizes[0], 0);
      }
    });
    down_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "forward-down");
      std::vector<std::uint8_t> b(2048);
      while (!stop_.load()) {
        pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
        if (poll(&p, 1, 50) != 1) continue;
        ssize_t n = recv(fd_, b.data(), b.size(), 0);
        if (n <= 0) continue;
        std::span<const std::uint8_t> out[1] = {std::span(b.data(), static_cast<std::size_t>(n))};
        (void)tun_->Write(out, 0);
      }
    });
  }
  ~PlainForwarder() {
    stop_ = true;
    (void)tun_->Close();
    up_.join();
    down_.join();
    close(fd_);
  }

 private:
  std::shared_ptr<platform::tun::TunDevice> tun_;
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread up_, down_;
};

// The client: MaintainTunnel over a TUN device, as the service runs it.
class TunnelClient {
 public:
  TunnelClient() : tun_(MakeTun("198.51.100.0/24")), fd_(LoopbackSocket(nullptr)) {
    auto tls = quic::PrepareTlsConfig(g_client_key.private_der, g_pinned.public_der,
                                      {norvale::testing::MakeCertificate(g_client_key)}, "masque.test");
    if (!tls.ok()) std::abort();
    config_.tls_config = *tls;
    sockaddr_storage ep{};
    auto* sin = reinterpret_cast<sockaddr_in*>(&ep);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(g_far.masque_port);
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    config_.endpoint = ep;
    config_.pre_opened_udp_conn = fd_;
    config_.connect_uri = "https://masque.test";
    config_.device = NewNetstackAdapter(tun_);
    config_.mtu = 1500;
    config_.on_handshake_complete = [this](const std::shared_ptr<connectip::IpConnection>& c) {
      std::lock_guard lock(mu_);
      ip_ = c;
      cv_.notify_all();
    };
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    loop_ = std::thread([this, ctx = ctx] { MaintainTunnel(ctx, config_); });
    std::shared_ptr<connectip::IpConnection> ip;
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ip_ != nullptr; });
      ip = ip_;
    }
    if (!ip || !ip->WaitAssigned(Context::Background())) std::abort();
  }
  ~TunnelClient() {
    cancel_();
    (void)tun_->Close();
    loop_.join();
    close(fd_);
  }

 private:
  std::shared_ptr<platform::tun::TunDevice> tun_;
  int fd_;
  MaintainTunnelConfig config_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<connectip::IpConnection> ip_;
  CancelFunc cancel_;
  std::thread loop_;
};

struct Summary {
  double median = 0, low = 0, high = 0;
};

Summary Summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back()};
}

void PrintRow(const char* what, const std::vector<double>& plain, const std::vector<double>& tunnel, const char* unit,
              int precision) {
  Summary p = Summarize(plain), t = Summarize(tunnel);
  std::printf("%-24s %10.*f [%.*f–%.*f] %-8s %10.*f [%.*f–%.*f] %-8s ratio %.2f\n", what, precision, p.median, precision,
              p.low, precision, p.high, unit, precision, t.median, precision, t.low, precision, t.high, unit,
              p.median > 0 ? t.median / p.median : 0.0);
}

int Run(int runs, double seconds, int pings) {
  PlainForwarder forwarder;
  TunnelClient client;
  Path plain{"forwarder", "192.0.2.1", [] { return g_counters->plain_received.load(); }};
  Path tunnel{"tunnel", "198.51.100.1", [] { return g_counters->tunnel_received.load(); }};
  // Warm up both paths; path-MTU discovery must admit 1,200-byte packets
  // before the tunnel's figures mean anything.
  for (const Path* p : {&plain, &tunnel}) {
    Figures warm;
    RoundTrip(*p, 50, warm);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Throughput(*p, 0.3, warm);
  }
  std::vector<Figures> figs[2];
  std::vector<double> rate_ratio, rtt_ratio;
  for (int r = 0; r < runs; ++r) {
    for (int i = 0; i < 2; ++i) {
      Figures f;
      Throughput(i == 0 ? plain : tunnel, seconds, f);
      RoundTrip(i == 0 ? plain : tunnel, pings, f);
      figs[i].push_back(f);
      std::fprintf(stderr, "run %d %-9s up %8.0f down %8.0f packets/s  %6.2f us cpu/packet  lost %.3f  rtt p50 %6.1f p99 %7.1f us\n",
                   r + 1, i == 0 ? plain.name : tunnel.name, f.up_pps, f.down_pps, f.cpu_us, f.lost_share,
                   f.rtt_p50_us, f.rtt_p99_us);
    }
    const Figures& p = figs[0].back();
    const Figures& t = figs[1].back();
    rate_ratio.push_back(p.down_pps > 0 ? t.down_pps / p.down_pps : 0);
    rtt_ratio.push_back(p.rtt_p50_us > 0 ? t.rtt_p50_us / p.rtt_p50_us : 0);
  }
  auto column = [&](int i, double Figures::*field, double scale) {
    std::vector<double> v;
    for (const Figures& f : figs[i]) v.push_back(f.*field * scale);
    return v;
  };
  const double mbit = kPacket * 8 / 1e6;
  std::printf("\n%d runs of %.1f s and %d pings each; median [lowest–highest]\n", runs, seconds, pings);
  std::printf("%-24s %-34s %-34s\n", "", "plain forwarder", "tunnel");
  PrintRow("up packets/s", column(0, &Figures::up_pps, 1), column(1, &Figures::up_pps, 1), "", 0);
  PrintRow("down packets/s", column(0, &Figures::down_pps, 1), column(1, &Figures::down_pps, 1), "", 0);
  PrintRow("up Mbit/s", column(0, &Figures::up_pps, mbit), column(1, &Figures::up_pps, mbit), "", 1);
  PrintRow("down Mbit/s", column(0, &Figures::down_pps, mbit), column(1, &Figures::down_pps, mbit), "", 1);
  PrintRow("cpu us/packet", column(0, &Figures::cpu_us, 1), column(1, &Figures::cpu_us, 1), "", 2);
  PrintRow("lost share", column(0, &Figures::lost_share, 1), column(1, &Figures::lost_share, 1), "", 4);
  PrintRow("rtt p50 us (64 B)", column(0, &Figures::rtt_p50_us, 1), column(1, &Figures::rtt_p50_us, 1), "", 1);
  PrintRow("rtt p99 us (64 B)", column(0, &Figures::rtt_p99_us, 1), column(1, &Figures::rtt_p99_us, 1), "", 1);
  Summary rr = Summarize(rate_ratio), tr = Summarize(rtt_ratio);
  std::printf("\ntunnel/forwarder delivered-rate ratio per run: median %.2f [%.2f–%.2f] (goal >= 0.7)\n", rr.median,
              rr.low, rr.high);
  std::printf("tunnel/forwarder rtt p50 ratio per run:        median %.2f [%.2f–%.2f] (goal <= 1.5)\n", tr.median,
              tr.low, tr.high);
  return 0;
}

}  // namespace
}  // namespace norvale::orvik::tunnel

int main(int argc, char** argv) {
  using namespace norvale;
  // Run inside a network namespace of our own; never touch this one. Unshared
  // here, not by starting again under unshare(1): an orphaned process cannot
  // always read its ancestors' namespaces, and would start again for ever.
  if (!platform::InPrivateNetworkNamespace() && ::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare network namespace");
    return 1;
  }
  int runs = 5, pings = 2000;
  double seconds = 1.0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--runs") {
      runs = std::max(5, std::atoi(argv[i + 1]));
    } else if (opt == "--seconds") {
      seconds = std::max(0.1, std::atof(argv[i + 1]));
    } else if (opt == "--pings") {
      pings = std::max(10, std::atoi(argv[i + 1]));
    } else {
      std::fprintf(stderr, "usage: %s [--runs N] [--seconds S] [--pings N]\n", argv[0]);
      return 2;
    }
  }
  if (Error err = testing::netns::PrepareOwnNamespace()) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  void* shared = mmap(nullptr, sizeof(orvik::tunnel::FarCounters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return 1;
  orvik::tunnel::g_counters = new (shared) orvik::tunnel::FarCounters();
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
  int rc = orvik::tunnel::Run(runs, seconds, pings);
  close(control[1]);
  waitpid(child, nullptr, 0);
  return rc;
}
