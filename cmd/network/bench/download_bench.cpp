// The network helper's download to disk beside the same transfer streamed into
// a sink that discards it (the HTTP client alone), over loopback TLS. Each run
// reports throughput and the process's peak resident set (reset before each
// benchmark through /proc/self/clear_refs), at growing sizes: the helper's peak
// must stay flat, as the body is never held whole.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "cmd/network/helper.h"
#include "internal/network/http/fetch.h"
#include "testing/https/loopback_network.h"
#include "testing/https/replies.h"
#include "testing/https/test_server.h"

namespace {

namespace fs = std::filesystem;

// The kernel sets the peak back to the present resident set, not to zero, so whatever the process
// already holds stays in the next reading.
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The kernel gives the figure in kB with padding before it and a unit after it. std::stod skips
// the one and stops at the other, so "VmHWM:   65536 kB" becomes 65536 / 1024 = 64. Without such a
// line the result is 0.
double PeakRssMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// The server runs in the benchmark's own process, so its memory is part of every peak reported
// here.
struct Fixture {
  std::unique_ptr<norvale::testing::TestServer> server = norvale::testing::TestServer::Start();
  norvale::testing::LoopbackNetwork net;
  norvale::network::Transports via;
  fs::path dir;
  Fixture() {
    for (std::int64_t mib : {64, 256, 512}) {
      // The path is the size in MiB and the shift turns it into bytes: "/64" answers with 64 << 20
      // = 67108864 bytes.
      server->Handle("/" + std::to_string(mib), norvale::testing::ReplySized(static_cast<std::size_t>(mib) << 20));
    }
    auto n = net;
    via.fetch = [n](const norvale::Context&, bool) -> norvale::Result<norvale::network::Transport> {
      return n.transport();
    };
    via.test_ca_pem = server->ca_pem();
    char tmpl[] = "/tmp/nethelper-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Fixture() { fs::remove_all(dir); }
};

// Built on the first call and kept until the process exits. Both benchmarks call it before
// ResetPeakRss, so the set-up's own peak is not measured.
Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_HelperDownload(benchmark::State& state) {
  Fixture& f = Shared();
  const std::int64_t mib = state.range(0);
  norvale::nethelper::Environment env;
  // Fixed answers for the privilege and the saved state let the benchmark run without root and
  // without a state file.
  env.is_administrator = []() -> norvale::Result<bool> { return true; };
  env.load_state = []() -> norvale::Result<norvale::store::Persistent> { return norvale::store::Persistent{}; };
  env.via = f.via;
  const std::string out = (f.dir / "file.bin").string();
  ResetPeakRss();
  for (auto _ : state) {
    norvale::Error err = norvale::nethelper::Run(
        norvale::Context::Background(), {"fetch", "--url", f.server->URL("/" + std::to_string(mib)), "--output", out},
        env);
    if (err) state.SkipWithError(err.text().c_str());
  }
  state.counters["peak_rss_MiB"] = PeakRssMiB();
  state.SetBytesProcessed(state.iterations() * (mib << 20));
}
// 512 is the largest size that fits, since kMaxDownload is inclusive. Real time makes the
// throughput count the waiting on the transfer, not just this thread's CPU time.
BENCHMARK(BM_HelperDownload)->Arg(64)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_DiscardingSink(benchmark::State& state) {
  Fixture& f = Shared();
  const std::int64_t mib = state.range(0);
  ResetPeakRss();
  for (auto _ : state) {
    // A new client for each pass, as each helper run makes its own, so both benchmarks pay for
    // connection set-up.
    auto client = norvale::network::NewClient(norvale::Context::Background(), true, f.via);
    std::int64_t seen = 0;
    auto resp = client->Do(norvale::Context::Background(), {.url = f.server->URL("/" + std::to_string(mib))},
                           mib << 20, [&](std::string_view chunk) -> norvale::Error {
                             seen += static_cast<std::int64_t>(chunk.size());
                             return {};
                           });
    // The byte count shows that the whole body went through the sink.
    if (resp.error || seen != (mib << 20)) state.SkipWithError("transfer failed");
  }
  state.counters["peak_rss_MiB"] = PeakRssMiB();
  state.SetBytesProcessed(state.iterations() * (mib << 20));
}
BENCHMARK(BM_DiscardingSink)->Arg(64)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ::setenv("NORVALE_TEST", "1", 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
