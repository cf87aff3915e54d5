// The MASQUE attempt against the namespace stand-ins: from the start of the
// attempt to its first "connected" update (credentials already saved), and
// from cancelling it to its return (the whole clean-up), with the attempt's
// own timing steps as counters; beside the bare session, StartDevice on a
// prepared TUN and socket until state 2, measured in the same run. The
// program moves itself into a network namespace of its own before anything
// else, so the machine's network is never touched; run it as root.
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/log.h"
#include "internal/network/adapter_cache.h"
#include "internal/network/dialer.h"
#include "internal/vpn/bench/session_bench.h"
#include "testing/vpn/masque_lab.h"

namespace norvale::vpn {
namespace {

testing::MasqueLab* lab = nullptr;
std::mutex line_mu;
std::string timing_line;

constexpr std::chrono::microseconds kPoll(200);

void WaitFor(const std::function<bool()>& ready) { bench::WaitFor(ready, kPoll); }

// The "<step>=<n>ms" values of the last timing line, as counters.
void StepCounters(std::map<std::string, double>& sums) {
  std::lock_guard lock(line_mu);
  bench::AddStepCounters(timing_line, sums);
}

void BM_AttemptConnectAndDisconnect(benchmark::State& state) {
  Engine engine(nullptr, lab->Deps());
  (void)engine.Prepare(testing::SavedState(true));
  MasqueOps ops = lab->Ops();
  std::map<std::string, double> sums;
  double disconnect_ms = 0;
  for (auto _ : state) {
    auto cancellable = WithCancel(Context::Background());
    std::atomic<bool> connected{false};
    Error result;
    auto start = std::chrono::steady_clock::now();
    std::thread attempt([&] {
      result = masqueAttempt(engine, cancellable.first, [&](const controller::Update& u) {
        if (u.state == "connected") connected = true;
      }, ops);
    });
    WaitFor([&] { return connected.load(); });
    auto up = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(up - start).count());
    cancellable.second();
    attempt.join();
    disconnect_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - up).count();
    StepCounters(sums);
  }
  for (auto& [name, sum] : sums) state.counters[name + "_ms"] = benchmark::Counter(sum / state.iterations());
  state.counters["disconnect_ms"] = benchmark::Counter(disconnect_ms / state.iterations());
}
BENCHMARK(BM_AttemptConnectAndDisconnect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The baseline: the session alone on a TUN and a socket made beforehand.
void BM_BareSessionToConnected(benchmark::State& state) {
  auto doc = lab->Ops().loadCredentials();
  auto adapter = network::PhysicalAdapter(Context::Background());
  if (!doc.ok() || !adapter.ok()) {
    state.SkipWithError("no credentials or no physical adapter");
    return;
  }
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
  norvale::SetLogOutput(
      [](std::string_view line) {
        if (line.find("connect timing protocol=masque result=connected") == std::string_view::npos) return;
        std::lock_guard lock(norvale::vpn::line_mu);
        norvale::vpn::timing_line = std::string(line);
      },
      norvale::LogZone::kUtc);
  norvale::vpn::testing::MasqueLab lab;
  if (norvale::Error err = lab.Start()) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  norvale::vpn::lab = &lab;
  // Enrol once, outside the measurements: every measured attempt starts from
  // saved credentials.
  {
    norvale::vpn::Engine engine(nullptr, lab.Deps());
    (void)engine.Prepare(norvale::vpn::testing::SavedState(true));
    auto ops = lab.Ops();
    auto cancellable = norvale::WithCancel(norvale::Context::Background());
    std::atomic<bool> connected{false};
    std::thread attempt([&] {
      (void)norvale::vpn::masqueAttempt(engine, cancellable.first, [&](const norvale::controller::Update& u) {
        if (u.state == "connected") connected = true;
      }, ops);
    });
    for (int i = 0; i < 3000 && !connected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancellable.second();
    attempt.join();
    if (!connected) {
      std::fprintf(stderr, "the first attempt did not connect\n");
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  norvale::ResetLogOutput();
  return 0;
}
