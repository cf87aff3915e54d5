// The cost of one evidence round without a TPM beside the two bare signed POSTs
// it makes, both against the scripted back end in memory; and how long the
// paid sleep takes to give way to a queued command (reported, not asserted).
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "mivo/core/runtime/paid/paid_round.h"
#include "mivo/core/runtime/paid/paid_test_bench.h"
#include "mivo/testing/backend/paid_backend.h"

namespace mivo {
namespace {

using paid_testing::kInstallationId;

void BM_RoundWithoutTpm(benchmark::State& state) {
  paid_testing::PaidBench b;
  testing::PaidBackend paid{b.backend};
  paid.set_installation_point(kInstallationId, b.c.installation->public_point);
  b.turn_on();
  std::uint64_t n = 0;
  for (auto _ : state) {
    WorkerPaidEnvironment env(b.c, b.state(), *b.platform, nullptr);
    const std::string key = "paid-install-bench-" + std::to_string(n++);
    PaidRoundResult result =
        submit_paid_evidence(env, kInstallationId, kInstallationId, key, SubjectPurpose::install, std::nullopt, {});
    if (result.kind != PaidRoundKind::decision) state.SkipWithError("round did not reach a decision");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_RoundWithoutTpm);

// The baseline: the same two signed POSTs with fixed answers.
void BM_TwoBareSignedPosts(benchmark::State& state) {
  paid_testing::PaidBench b;
  const auto fixed = [](std::string body) {
    return [body](const testing::BackendRequest&) {
      return testing::BackendReply{.status = 200, .headers = {{"content-type", "application/json"}}, .body = body};
    };
  };
  b.backend.route("POST", "/bench/one", fixed("{}"));
  b.backend.route("POST", "/bench/two", fixed("{}"));
  b.turn_on();
  const std::string body(900, 'x');
  for (auto _ : state) {
    WorkerPaidEnvironment env(b.c, b.state(), *b.platform, nullptr);
    benchmark::DoNotOptimize(env.post_signed_json("/bench/one", "{\"a\":\"" + body.substr(0, 200) + "\"}"));
    benchmark::DoNotOptimize(env.post_signed_json("/bench/two", "{\"a\":\"" + body + "\"}"));
  }
}
BENCHMARK(BM_TwoBareSignedPosts);

// Wall time from queuing a command to the paid sleep returning, on the steady
// clock (no fake clock).
void BM_SleepWakesForQueuedCommand(benchmark::State& state) {
  paid_testing::PaidBench b;
  b.c.shared->wait_clock = nullptr;
  for (auto _ : state) {
    std::chrono::steady_clock::time_point woke;
    std::thread sleeper([&] {
      (void)paid_worker_sleep(*b.c.shared, 60'000);
      woke = std::chrono::steady_clock::now();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto queued = std::chrono::steady_clock::now();
    {
      std::unique_lock lock(b.c.shared->state_lock);
      b.c.shared->state.commands.push_back(QueuedCommand{});
      b.c.shared->wake_worker(lock);
    }
    sleeper.join();
    state.SetIterationTime(std::chrono::duration<double>(woke - queued).count());
    std::lock_guard lock(b.c.shared->state_lock);
    b.c.shared->state.commands.clear();
  }
}
BENCHMARK(BM_SleepWakesForQueuedCommand)->UseManualTime()->Iterations(200);

}  // namespace
}  // namespace mivo

BENCHMARK_MAIN();
