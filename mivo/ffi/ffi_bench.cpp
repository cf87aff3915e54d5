// Benchmarks of the C interface's hot read and of the transport's buffers:
// mivo_get_startup_state from 1 and 16 threads beside a mutex-guarded copy of
// the same text (the floor of any locked read), and fresh zero-filled response
// buffers per request beside one reused pair zeroed again.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "mivo/core/bytes.h"
#include "mivo_v1.h"

namespace {

// Answers each request on the spot with a 413 and the too-large result, so the benchmarks need no
// server.
std::int32_t rejected(void*, const cTransportRequest*, cTransportResponse* response) {
  response->status = 413;
  return MIVO_SEND_TOO_LARGE;
}

// Starts the library once, on first use. Initialization of a function-local static is thread-safe,
// so the 16 benchmark threads wait for one start and then share its handle, which is never shut
// down here.
mivo_handle shared_handle() {
  static const mivo_handle handle = [] {
    // mkdtemp writes the folder's name into this buffer and returns a pointer to it. Being static,
    // the buffer keeps dir valid after the lambda returns.
    static std::string pattern = (std::filesystem::temp_directory_path() / "mivo-bench-XXXXXX").string();
    const char* dir = mkdtemp(pattern.data());
    // The installation key and the protector keys stay under the bench's folder.
    std::filesystem::create_directories(std::string(dir) + "/root");
    ::setenv("NORVALE_PLATFORM_ROOT", (std::string(dir) + "/root").c_str(), 1);
    ::setenv("XDG_DATA_HOME", dir, 1);
    cOptions o{};
    o.structSize = sizeof o;
    o.environment = 1;
    o.keyScope = 1;
    o.serverOrigin = "https://api.example.test";
    o.appKey = "pk_test";
    o.appID = "com.norvale.bench";
    o.appVersion = "1.0.0";
    o.dataDir = dir;
    static const cTransport transport{sizeof(cTransport), 0, nullptr, rejected};
    mivo_handle h = 0;
    // Without a running library there is nothing to measure, so a failed start ends the process.
    if (mivo_start_with_transport(&o, &transport, &h) != MIVO_OK) std::abort();
    return h;
  }();
  return handle;
}

// Times each call and reports the thread's p50 and p99 in nanoseconds.
template <class Call>
void timed(benchmark::State& state, Call&& call) {
  std::vector<double> ns;
  // Room for 65,536 samples up front keeps the vector from growing early in the run. The clock is
  // read before push_back runs, so a later growth does not enter that sample.
  ns.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    call();
    ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ns.begin(), ns.end());
  // The indexes need at least one sample. With 1000 sorted samples p50 is element 500 and p99 is
  // element 990; with a single sample both are element 0. kAvgThreads divides the threads' sum by
  // their number, so the 16-thread figure is the mean of the threads' percentiles, not a
  // percentile of all samples.
  if (!ns.empty()) {
    state.counters["p50_ns"] = benchmark::Counter(ns[ns.size() / 2], benchmark::Counter::kAvgThreads);
    state.counters["p99_ns"] = benchmark::Counter(ns[ns.size() * 99 / 100], benchmark::Counter::kAvgThreads);
  }
}

void BM_GetStartupState(benchmark::State& state) {
  const mivo_handle h = shared_handle();
  timed(state, [&] {
    char* text = nullptr;
    if (mivo_get_startup_state(h, &text) != MIVO_OK) std::abort();
    // The release is inside the timed call, so a sample covers the text's whole life.
    mivo_string_free(text);
  });
}
BENCHMARK(BM_GetStartupState)->Threads(1)->Threads(16)->UseRealTime();

void BM_MutexGuardedCopy(benchmark::State& state) {
  // Static, so all threads contend for one lock and one text.
  static std::mutex lock;
  static const std::string view =
      R"({"schema_version":1,"change_sequence":3,"state":"needs_bootstrap","block_reason":null,"installation_id":null,"activated_at":null,"root_reset_reason":"first_install","last_error_code":"bootstrap_rejected"})";
  timed(state, [&] {
    std::string copy;
    {
      // The lock covers only the copy; the copy is freed after the lock is released, but still
      // within the timed call.
      std::lock_guard guard(lock);
      copy = view;
    }
    benchmark::DoNotOptimize(copy.data());
  });
}
BENCHMARK(BM_MutexGuardedCopy)->Threads(1)->Threads(16)->UseRealTime();

void BM_FreshResponseBuffers(benchmark::State& state) {
  for (auto _ : state) {
    mivo::Bytes headers(65'536);
    mivo::Bytes body(1'048'576);
    benchmark::DoNotOptimize(headers.data());
    benchmark::DoNotOptimize(body.data());
  }
}
BENCHMARK(BM_FreshResponseBuffers);

// The buffers are allocated once outside the loop, so each iteration pays for zeroing 64 KiB and 1
// MiB but not for allocation.
void BM_ReusedResponseBuffers(benchmark::State& state) {
  mivo::Bytes headers(65'536);
  mivo::Bytes body(1'048'576);
  for (auto _ : state) {
    std::fill(headers.begin(), headers.end(), 0);
    std::fill(body.begin(), body.end(), 0);
    benchmark::DoNotOptimize(headers.data());
    benchmark::DoNotOptimize(body.data());
  }
}
BENCHMARK(BM_ReusedResponseBuffers);

}  // namespace

BENCHMARK_MAIN();
