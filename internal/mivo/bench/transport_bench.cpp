// Costs of the library's host side, each beside a baseline measured in the
// same run: a request through the send callback (a new TCP connection and TLS
// handshake every time) beside the service client on a kept connection; the
// 1 MiB body copy beside a bare memcpy; a 100-header block beside joining the
// same lines unsorted; and the change callback's return while OnChange is slow
// beside a bare atomic OR.
#include <atomic>
#include <cstring>
#include <thread>

#include <benchmark/benchmark.h>

#include "internal/mivo/notifier.h"
#include "internal/mivo/transport.h"
#include "testing/https/loopback_network.h"
#include "testing/https/replies.h"
#include "testing/https/test_server.h"

namespace {

using namespace norvale;

// The server the network benchmarks talk to and the network that leads to it. /small answers with
// two bytes, so its time is nearly all connection and protocol work; /mib answers with 1 << 20 =
// 1,048,576 bytes, so the body copy weighs in.
struct Fixture {
  std::unique_ptr<testing::TestServer> server = testing::TestServer::Start();
  testing::LoopbackNetwork net;
  Fixture() {
    server->Handle("/small", testing::Reply(200, "ok"));
    server->Handle("/mib", testing::ReplySized(1 << 20));
  }
};

Fixture& Shared() {
  // Built once, on first use, and shared by later benchmarks, which keeps the server's start out
  // of the timed loops. It is never deleted, so no destructor runs at exit.
  static auto* f = new Fixture;
  return *f;
}

// Makes one GET through the C interface. The response points at the caller's vectors and takes
// their sizes as capacities, so they must be resized beforehand and not just reserved; url has to
// live until the call returns, since the request holds just its pointer.
std::int32_t SendOnce(std::uintptr_t id, const std::string& url, std::vector<std::uint8_t>& headers,
                      std::vector<std::uint8_t>& body) {
  cTransportRequest req{};
  req.structSize = sizeof req;
  req.timeoutMS = 10'000;
  req.method = "GET";
  req.url = url.c_str();
  req.headers = "";
  cTransportResponse resp{};
  resp.structSize = sizeof resp;
  resp.headers = headers.data();
  resp.headersCapacity = headers.size();
  resp.body = body.data();
  resp.bodyCapacity = body.size();
  return norvale_mivo_send(reinterpret_cast<void*>(id), &req, &resp);
}

void BM_SendCallbackNewConnection(benchmark::State& state) {
  Fixture& f = Shared();
  auto host = mivo::HostTransport::Register(mivo::BaseTransport{f.net.Source(), f.server->ca_pem()});
  // Allocated outside the loop, so the 65,536 bytes for headers and 1,048,576 for the body add
  // nothing to the time per request.
  std::vector<std::uint8_t> headers(64 * 1024), body(1 << 20);
  const std::string url = f.server->URL("/small");
  for (auto _ : state) {
    if (SendOnce(host->id(), url, headers, body) != MIVO_SEND_COMPLETE) state.SkipWithError("send failed");
  }
  host->Close();
}
BENCHMARK(BM_SendCallbackNewConnection)->Unit(benchmark::kMicrosecond);

void BM_BaselineKeptConnection(benchmark::State& state) {
  Fixture& f = Shared();
  // One client for the whole loop: iterations after the first can use the connection it has kept.
  auto client = network::Client::ForTesting(f.net.Source(), network::ClientOptions{}, f.server->ca_pem());
  network::Request req{.url = f.server->URL("/small")};
  std::string sink;
  for (auto _ : state) {
    sink.clear();
    auto resp = client.Do(Context::Background(), req, 1 << 20, [&](std::string_view c) {
      sink.append(c);
      return Error();
    });
    if (resp.error) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_BaselineKeptConnection)->Unit(benchmark::kMicrosecond);

void BM_SendCallbackOneMiB(benchmark::State& state) {
  Fixture& f = Shared();
  auto host = mivo::HostTransport::Register(mivo::BaseTransport{f.net.Source(), f.server->ca_pem()});
  std::vector<std::uint8_t> headers(64 * 1024), body(1 << 20);
  const std::string url = f.server->URL("/mib");
  for (auto _ : state) {
    if (SendOnce(host->id(), url, headers, body) != MIVO_SEND_COMPLETE) state.SkipWithError("send failed");
  }
  // Counts the body alone, so the rate can be set beside the memcpy baseline's.
  state.SetBytesProcessed(state.iterations() * (1 << 20));
  host->Close();
}
BENCHMARK(BM_SendCallbackOneMiB)->Unit(benchmark::kMicrosecond);

void BM_BaselineMemcpyOneMiB(benchmark::State& state) {
  std::vector<std::uint8_t> from(1 << 20, 7), to(1 << 20);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    // Without these two barriers the compiler could drop the copy, since nothing reads `to`.
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * (1 << 20));
}
BENCHMARK(BM_BaselineMemcpyOneMiB);

network::Header HundredHeaders() {
  network::Header h;
  // 37 shares no factor with 100, so the 100 names are distinct but out of order: 0, 37, 74, 11,
  // 48 and so on. A sorting step thus has work to do.
  for (int i = 0; i < 100; ++i) h.Add("x-header-" + std::to_string((i * 37) % 100), "value number " + std::to_string(i));
  return h;
}

void BM_HeaderBlockHundred(benchmark::State& state) {
  network::Header h = HundredHeaders();
  for (auto _ : state) benchmark::DoNotOptimize(mivo::HeaderBlock(h));
}
BENCHMARK(BM_HeaderBlockHundred);

void BM_BaselineJoinHundred(benchmark::State& state) {
  network::Header h = HundredHeaders();
  for (auto _ : state) {
    std::string out;
    for (const auto& [name, value] : h.Fields()) {
      // The separator goes between fields and not after the last, so two fields get one line
      // break.
      if (!out.empty()) out += "\r\n";
      out += name;
      out += ": ";
      out += value;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BaselineJoinHundred);

void BM_ChangeCallbackWhileOnChangeSlow(benchmark::State& state) {
  // OnChange holds the notifier's thread until release is set, so the timed calls are made while
  // it is busy.
  std::atomic<bool> release{false};
  auto n = mivo::Notifier::Start([&](std::uint32_t) {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  if (!n.ok()) {
    state.SkipWithError("notifier");
    return;
  }
  void* id = reinterpret_cast<void*>((*n)->id());
  norvale_mivo_change_callback(id, 1);  // the thread is now inside a slow OnChange
  std::uint32_t kind = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(norvale_mivo_change_callback(id, kind));
    // Cycles from 1 to 63 and back to 1, so kind is never 0; the baseline does the same, where 63
    // is the highest bit a 64-bit shift allows.
    kind = kind % 63 + 1;
  }
  (*n)->Close();
  release.store(true);
}
BENCHMARK(BM_ChangeCallbackWhileOnChangeSlow);

void BM_BaselineAtomicOr(benchmark::State& state) {
  std::atomic<std::uint64_t> bits{0};
  std::uint32_t kind = 1;
  for (auto _ : state) {
    bits.fetch_or(std::uint64_t{1} << kind, std::memory_order_acq_rel);
    kind = kind % 63 + 1;
  }
  benchmark::DoNotOptimize(bits.load());
}
BENCHMARK(BM_BaselineAtomicOr);

}  // namespace

BENCHMARK_MAIN();
