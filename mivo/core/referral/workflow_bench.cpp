// The referral workflow on the file store with a full document (8 touches, 64
// safe routes of 16 parameters each): `workflow_record_touch_outcome` as p50 and
// p99 beside a raw write, fsync and rename of the same bytes, and load plus
// validation beside the strict JSON check alone, all in one run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "mivo/core/json/bounded.h"
#include "mivo/core/referral/workflow_steps.h"
#include "mivo/windows/document_store.h"

namespace {

namespace fs = std::filesystem;

// The thumbprint is 43 characters long because validation accepts no other length.
const mivo::WorkflowBinding kBinding{"gen-1", std::string(43, 'k'), "ins_0123456789abcdef0123456789abcdef"};

// Owns a temporary directory and a descriptor to it. Declared before the store in each benchmark,
// it is destroyed after it, so the descriptor stays open for as long as the store exists.
struct Folder {
  std::string path;
  int fd = -1;
  Folder() {
    // Not const, because mkdtemp replaces the trailing X characters in place.
    std::string pattern = (fs::temp_directory_path() / "mivo-workflow-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~Folder() {
    ::close(fd);
    fs::remove_all(path);
  }
};

mivo::PersistedWorkflow full_document() {
  mivo::PersistedWorkflow w = mivo::workflow_empty(kBinding);
  // Eight is kMaxPendingTouches. The last character runs from 'a' to 'h' to keep the tokens
  // distinct, since validation refuses duplicates.
  for (int i = 0; i < 8; ++i) w.pending_touches.push_back({std::string(42, 't') + static_cast<char>('a' + i), "signature_tag"});
  for (int r = 0; r < 64; ++r) {
    // Room for 64 hexadecimal digits and the terminating null. Route 10 gets an ID of 62 zeros
    // followed by "0a".
    char id[65];
    std::snprintf(id, sizeof id, "%064x", r);
    mivo::SafeRouteDelivery route{.delivery_id = std::string("rte_") + id, .name = "route", .parameters = {}};
    // Values alone come to 16 * 256 = 4,096 bytes a route and 262,144 bytes for 64 routes, a
    // quarter of the document limit.
    for (int p = 0; p < 16; ++p) route.parameters["p" + std::to_string(p)] = std::string(256, 'v');
    w.pending_safe_routes.push_back(std::move(route));
  }
  return w;
}

// Takes a copy because it sorts. The index is rounded down: 200 samples give 99 for 0.50 (from
// 99.5) and 197 for 0.99 (from 197.01). `v` must not be empty, or size() - 1 wraps around.
double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

void report_percentiles(benchmark::State& state, const std::vector<double>& samples) {
  // Guards percentile, which needs at least one sample.
  if (samples.empty()) return;
  state.counters["p50_us"] = percentile(samples, 0.50);
  state.counters["p99_us"] = percentile(samples, 0.99);
}

void BM_RecordTouchOutcome(benchmark::State& state) {
  Folder dir;
  mivo::windows::FileDocumentStore store(dir.fd);
  const mivo::PersistedWorkflow doc = full_document();
  std::vector<double> samples;
  for (auto _ : state) {
    // Storing the full document again gives each iteration the same starting point, and the pause
    // keeps that write out of the measured time.
    state.PauseTiming();
    if (!mivo::workflow_store(store, doc)) state.SkipWithError("store failed");
    state.ResumeTiming();
    // Percentiles need each single duration, which the framework's averaged time does not give, so
    // every iteration is also timed by hand.
    const auto t0 = std::chrono::steady_clock::now();
    auto r = mivo::workflow_record_touch_outcome(store, kBinding, doc.pending_touches[3].token, true, std::nullopt);
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!r || !*r) state.SkipWithError("step failed");
  }
  report_percentiles(state, samples);
}
// The fixed count gives both percentile benchmarks 200 samples, so their p50 and p99 come from the
// same ranks.
BENCHMARK(BM_RecordTouchOutcome)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_Baseline_RawWriteFsyncRename(benchmark::State& state) {
  Folder dir;
  // Serialized once outside the loop, so the baseline measures file work alone.
  const std::string text = *mivo::workflow_serialize(full_document());
  std::vector<double> samples;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const int fd = ::openat(dir.fd, "raw.tmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A short write counts as a failure. The fsync comes before the rename so that the final name
    // is given to contents already flushed.
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0) {
      state.SkipWithError("raw write failed");
    }
    ::close(fd);
    if (::renameat(dir.fd, "raw.tmp", dir.fd, "raw.json") != 0) state.SkipWithError("rename failed");
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  report_percentiles(state, samples);
}
BENCHMARK(BM_Baseline_RawWriteFsyncRename)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_LoadAndValidate(benchmark::State& state) {
  Folder dir;
  mivo::windows::FileDocumentStore store(dir.fd);
  // Stored once before the loop, because loading does not change the document.
  if (!mivo::workflow_store(store, full_document())) state.SkipWithError("store failed");
  for (auto _ : state) {
    auto loaded = mivo::workflow_load(store, kBinding);
    if (!loaded || !loaded->has_value()) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_LoadAndValidate)->Unit(benchmark::kMicrosecond);

void BM_Baseline_StrictCheck(benchmark::State& state) {
  // Works on text in memory, so its difference from BM_LoadAndValidate covers the file read,
  // decoding and validation.
  const std::string text = *mivo::workflow_serialize(full_document());
  for (auto _ : state) {
    auto checked = mivo::json_check_document(text, mivo::kWorkflowDocumentLimit);
    benchmark::DoNotOptimize(checked);
  }
  // Lets the framework report throughput in bytes per second as well as time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Baseline_StrictCheck)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
