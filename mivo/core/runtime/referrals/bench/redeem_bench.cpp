// The cost of a typed referral code through the C interface:
// mivo_redeem_referral_code_and_wait on an activated installation against an
// instant scripted back end (the redemption and the activation that follows,
// with the worker's hand-off, the workflow, identity and touch writes), once
// with the documents in the data directory and once with them in memory. The
// bare signed exchange of the same back end is linked into this program as the
// baseline of the run. Each benchmark reports the median and the 99th
// percentile of the call's latency.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "mivo/testing/referral_library_fixture.h"
#include "mivo/testing/host_doubles.h"

namespace mivo {
namespace {

void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * static_cast<double>(micros.size())))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

void redeem_and_wait(benchmark::State& state, bool in_memory) {
  // The worker runs second by second on the fake clock and settles before a
  // look, against the back end's own configuration.
  mivo::testing::ReferralLibrary library({.environment = 1,
                                    .chosen_modules = false,
                                    .in_memory_documents = in_memory,
                                    .pace = {.step = std::chrono::seconds(1), .looks = 2'000, .settled = true}});
  library.referral->add_code("ABCD2345", std::string(mivo::testing::kReferralParent));
  const mivo_handle h = library.start(R"({"schema_version":1,"referral_code":"ABCD2345"})");
  if (h == 0 || !library.run_until([&] { return mivo::testing::library_activated(h); })) {
    state.SkipWithError("the installation did not activate");
    return;
  }
  std::vector<double> micros;
  micros.reserve(4096);
  for (auto _ : state) {
    const auto begun = std::chrono::steady_clock::now();
    const std::int32_t status = mivo_redeem_referral_code_and_wait(h, "ABCD2345", 3'600'000);
    const auto took = std::chrono::steady_clock::now() - begun;
    if (status != MIVO_OK) {
      state.SkipWithError("the redemption failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(took).count());
  }
  report_percentiles(state, micros);
  (void)library.shutdown();
}

void BM_RedeemAndWaitFileStore(benchmark::State& state) { redeem_and_wait(state, false); }
void BM_RedeemAndWaitMemoryStore(benchmark::State& state) { redeem_and_wait(state, true); }

BENCHMARK(BM_RedeemAndWaitFileStore)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RedeemAndWaitMemoryStore)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace mivo
