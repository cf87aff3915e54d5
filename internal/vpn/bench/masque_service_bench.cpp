// The service end to end against the topology's stand-ins: from a "connect"
// request on the pipe to a status of "connected" (credentials already saved),
// and from "disconnect" to "disconnected" with the tunnel adapter gone, with
// the attempt's timing steps from the service log as counters; beside the
// bare session (StartDevice on a TUN and socket made beforehand, until state
// 2) measured in the same run. The program moves itself into a network
// namespace of its own before anything else; run it as root.
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <map>

#include <benchmark/benchmark.h>

#include "internal/network/adapter_cache.h"
#include "internal/network/dialer.h"
#include "internal/network/http/fetch.h"
#include "internal/network/http/transports_seam.h"
#include "internal/vpn/bench/session_bench.h"
#include "testing/vpn/masque_service_lab.h"
#include "orvik/libtunnel/enroll.h"
#include "orvik/libtunnel/tunnel.h"

namespace norvale::vpn {
namespace {

namespace lt = orvik::libtunnel;

testing::ServiceLab* lab = nullptr;

constexpr std::chrono::microseconds kPoll(500);

void WaitFor(const std::function<bool()>& ready) { bench::WaitFor(ready, kPoll); }

// The "<step>=<n>ms" values of the service's last connected timing line.
void StepCounters(std::map<std::string, double>& sums) {
  const std::string log = lab->Log();
  const auto at = log.rfind("connect timing protocol=masque result=connected");
  if (at == std::string::npos) return;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  bench::AddStepCounters(line, sums);
}

void BM_PipeConnectAndDisconnect(benchmark::State& state) {
  std::map<std::string, double> sums;
  double disconnect_ms = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    (void)lab->Call("connect", R"({"mode":"fastest"})");
    WaitFor([] { return lab->State() == "connected"; });
    auto up = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(up - start).count());
    (void)lab->Call("disconnect", "[]");
    WaitFor([] { return lab->State() == "disconnected" && testing::ServiceLab::TunIndex() == 0; });
    disconnect_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - up).count();
    StepCounters(sums);
  }
  for (auto& [name, sum] : sums) state.counters[name + "_ms"] = benchmark::Counter(sum / state.iterations());
  state.counters["disconnect_ms"] = benchmark::Counter(disconnect_ms / state.iterations());
}
BENCHMARK(BM_PipeConnectAndDisconnect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The baseline: a session of this process's own (a device enrolled here) on
// a TUN and a socket made beforehand.
void BM_BareSessionToConnected(benchmark::State& state) {
  auto& topology = lab->topology();
  network::Transports via = network::DefaultTransports();
  via.test_ca_pem = topology.ca_pem();
  auto client = network::NewClient(Context::Background(), true, via);
  if (!client.ok()) {
    state.SkipWithError(client.error().text().c_str());
    return;
  }
  auto doc = lt::EnrollWithClient(Context::Background(), *client, "Norvale Bench", "en_US", "PC",
                                  {.origin = topology.registration_origin()});
  auto adapter = network::PhysicalAdapter(Context::Background());
  if (!doc.ok() || !adapter.ok()) {
    state.SkipWithError("no credentials or no physical adapter");
    return;
  }
  lt::SetSessionSettingsForTesting({.server_name = testing::top::kMasqueServerName,
                                    .connect_uri = testing::top::kMasqueConnectUri,
                                    .port = testing::top::kMasquePort});
  bench::MeasureBareSession(state, *doc, *adapter, kPoll);
}
BENCHMARK(BM_BareSessionToConnected)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace norvale::vpn

int main(int argc, char** argv) {
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare a network namespace (run as root)");
    return 1;
  }
  norvale::vpn::testing::ServiceLab lab;
  if (norvale::Error err = lab.Start(/*kill_switch=*/false)) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  norvale::vpn::lab = &lab;
  // Enrol once, outside the measurements: every measured connect starts from
  // saved credentials.
  (void)lab.Call("connect", R"({"mode":"fastest"})");
  if (!norvale::vpn::testing::PollUntil([&] { return lab.State() == "connected"; })) {
    std::fprintf(stderr, "the first connect did not connect\n");
    return 1;
  }
  (void)lab.Call("disconnect", "[]");
  (void)norvale::vpn::testing::PollUntil([&] { return lab.State() == "disconnected"; });
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
