// The views read from many threads while a worker thread keeps publishing:
// each read takes the state lock and writes the view's JSON. Beside it, the
// baseline: the same bytes copied out from under a mutex. Per-read latencies
// are reported as p50 and p99 (averaged over the reading threads).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mivo/core/runtime/views.h"
#include "mivo/testing/host_doubles.h"

namespace mivo {
namespace {

// Every view gets a filled document to write, since a short one would time little but the lock.
// The referral page and the paid evidence hold sixteen entries each, so the cost of writing
// repeated objects shows in the numbers.
void fill(RuntimeState& s) {
  s.identity = {.key_thumbprint = "cn-I_WNMClehiVp51i_0VpOENW1upEerA8sEam5hn-s",
                .installation_id = "ins_0123456789abcdef0123456789abcdef",
                .personal_link = "https://r.example.test/r/ABCDEFGH",
                .referral_code = "ABCDEFGH",
                .activated_at = "2026-01-01T00:00:00Z",
                .root_reset_reason = RootResetReason::first_install,
                .credential_protection = "tpm",
                .fraud_confidence = "standard",
                .sequence_reserved = 4096};
  s.config_word = "fresh";
  s.config_version = 12;
  s.modules = {.sdk = SdkSwitch::on, .referrals = true, .event_ingestion = true, .activity = true,
               .campaign_share_assets = true, .paid_attribution = true};
  s.ready = true;
  ReferralStatus status;
  status.installation_id = "ins_0123456789abcdef0123456789abcdef";
  status.active_direct_children = 2;
  status.required_direct_children = 3;
  status.state = QualificationState::grace;
  status.grace_deadline = "2026-02-01T00:00:00Z";
  AnonymousDirectChildren page{.complete = true, .rows = {}};
  for (int i = 0; i < 16; ++i) page.rows.push_back({.row_id = "row-" + std::to_string(i)});
  status.anonymous_direct_children = page;
  s.referral_status = status;
  PaidEvidenceStatus paid{.active = true, .debug_overrides = {}, .subjects = {}, .last_failure_code = {}};
  for (int i = 0; i < 16; ++i)
    paid.subjects.push_back({.purpose = "conversion", .event_name = "purchase", .phase = "scheduled", .collections = 3,
                             .decision_state = "pending", .decision_states = {"pending", "recheck", "pending"},
                             .route_gate = "direct", .lookup_status = "ok", .last_failure_code = {}});
  s.paid_evidence = paid;
}

// The runtime's shared block with a worker stand-in that publishes every
// 100 microseconds for as long as a benchmark runs.
struct Published {
  RuntimeShared shared{std::make_shared<testing::FakeHostClock>(), std::make_shared<testing::FixedRandomCrypto>(0),
                       nullptr};
  // Guards only copy. It is separate from state_lock so that baseline readers and view readers do
  // not wait for each other.
  std::mutex copy_lock;
  std::string copy;
  std::atomic<int> readers{0};
  std::atomic<bool> stop{false};
  std::thread publisher;

  Published() {
    // The state and the copy are prepared before the thread starts, so neither needs its lock
    // here.
    fill(shared.state);
    copy = snapshot_diagnostic(shared.state);
    publisher = std::thread([this] {
      while (!stop.load()) {
        {
          std::lock_guard lock(shared.state_lock);
          ++shared.state.change_counter;
          // The remainder keeps the number within 0..999, so the document's length hardly moves
          // between reads. A counter of 1234 publishes 234.
          shared.state.event_runtime.queued_events = shared.state.change_counter % 1000;
        }
        {
          std::lock_guard lock(copy_lock);
          // The counter is read without state_lock because this thread is the only one that
          // changes it. One byte is overwritten in place, which gives the baseline a writer to
          // contend with while its length stays fixed; the text needs at least 21 bytes for index
          // 20.
          copy[20] = static_cast<char>('0' + shared.state.change_counter % 10);
        }
        // Both guards have gone out of scope by now, so readers can take either lock during the
        // pause.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  }
  ~Published() {
    // The flag must be set before the join, or the loop would not end and join would block.
    // Leaving out the join would end the process, because destroying a joinable std::thread calls
    // std::terminate.
    stop = true;
    publisher.join();
  }
};

Published& published() {
  // Built once by whichever benchmark thread arrives first, while the others wait for it. The
  // benchmarks share this instance, and its publisher runs on between them until the process
  // exits.
  static Published p;
  return p;
}

// Each reading thread runs its own call with its own samples, so recording a latency needs no
// lock.
template <class Read>
void measure(benchmark::State& state, Read read) {
  std::vector<double> samples;
  samples.reserve(1 << 16);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    // The callback takes the lock itself, so time spent waiting for it is part of the latency.
    // Freeing the string falls outside the measured span.
    std::string text = read();
    const auto end = std::chrono::steady_clock::now();
    bytes += text.size();
    benchmark::DoNotOptimize(text);
    // Samples stop at the reserved capacity, at least 65536, so push_back does not reallocate
    // during the run. Later reads still count towards the bytes but not the percentiles.
    if (samples.size() < samples.capacity()) samples.push_back(std::chrono::duration<double, std::nano>(end - begin).count());
  }
  std::sort(samples.begin(), samples.end());
  // The index is rounded down, without interpolation: with 200 samples, p50 takes index 99 (from
  // 99.5) and p99 takes index 197 (from 197.01).
  const auto at = [&](double q) { return samples.empty() ? 0.0 : samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
  state.counters["p50_ns"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_ns"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_DiagnosticView(benchmark::State& state) {
  Published& p = published();
  measure(state, [&] {
    // The guard outlives the building of the returned string, so the whole JSON is written from
    // one unchanging state.
    std::lock_guard lock(p.shared.state_lock);
    return snapshot_diagnostic(p.shared.state);
  });
}

void BM_StartupStateView(benchmark::State& state) {
  Published& p = published();
  measure(state, [&] {
    std::lock_guard lock(p.shared.state_lock);
    return snapshot_startup_state(p.shared.state);
  });
}

void BM_ReferralStatusView(benchmark::State& state) {
  Published& p = published();
  measure(state, [&] {
    std::lock_guard lock(p.shared.state_lock);
    return snapshot_referral_status(p.shared.state);
  });
}

// Baseline: the diagnostic document's bytes copied under a mutex.
void BM_BaselineMutexCopy(benchmark::State& state) {
  Published& p = published();
  measure(state, [&] {
    std::lock_guard lock(p.copy_lock);
    return p.copy;
  });
}

// Runs with 1, 2, 4, 8 and 16 threads. Wall time is used because CPU time would leave out the time
// threads sleep on a lock.
BENCHMARK(BM_BaselineMutexCopy)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_DiagnosticView)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_StartupStateView)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_ReferralStatusView)->ThreadRange(1, 16)->UseRealTime();

}  // namespace
}  // namespace mivo

BENCHMARK_MAIN();
