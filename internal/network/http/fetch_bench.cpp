// Memory and time of a fetch at its size limit (the body kept in memory, as the
// catalogue is) beside the same transfer streamed into a sink that discards it
// (as a download to disk is). Heap use is counted through operator new and
// libcurl's allocator; the figure is the peak above the level before the call.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "internal/network/http/fetch.h"
#include "internal/network/http/limits.h"
#include "testing/https/loopback_network.h"
#include "testing/https/replies.h"
#include "testing/https/test_server.h"

namespace {

std::atomic<std::int64_t> g_current{0};
std::atomic<std::int64_t> g_peak{0};

void Count(void* p) {
  if (!p) return;
  std::int64_t now = g_current.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                     static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
void Uncount(void* p) {
  if (p) g_current.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
}

void* CountedMalloc(size_t n) {
  void* p = std::malloc(n);
  Count(p);
  return p;
}
void CountedFree(void* p) {
  Uncount(p);
  std::free(p);
}
void* CountedRealloc(void* p, size_t n) {
  Uncount(p);
  void* q = std::realloc(p, n);
  Count(q ? q : p);
  return q;
}
char* CountedStrdup(const char* s) {
  char* p = strdup(s);
  Count(p);
  return p;
}
void* CountedCalloc(size_t n, size_t size) {
  void* p = std::calloc(n, size);
  Count(p);
  return p;
}

constexpr std::int64_t kLimit = 8 << 20;  // the catalogue's limit

struct Fixture {
  std::unique_ptr<norvale::testing::TestServer> server = norvale::testing::TestServer::Start();
  norvale::testing::LoopbackNetwork net;
  norvale::network::Transports via;
  Fixture() {
    server->Handle("/body", norvale::testing::ReplySized(kLimit));
    auto n = net;
    via.fetch = [n](const norvale::Context&, bool) -> norvale::Result<norvale::network::Transport> { return n.transport(); };
    via.test_ca_pem = server->ca_pem();
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

// Runs `call` once per iteration and reports the peak heap above the start level.
template <typename Call>
void MeasurePeak(benchmark::State& state, Call call) {
  std::int64_t worst = 0;
  for (auto _ : state) {
    std::int64_t base = g_current.load();
    g_peak.store(base);
    call();
    worst = std::max(worst, g_peak.load() - base);
  }
  state.counters["peak_heap_MiB"] = static_cast<double>(worst) / (1 << 20);
  state.SetBytesProcessed(state.iterations() * kLimit);
}

void BM_FetchAtLimit(benchmark::State& state) {
  Fixture& f = Shared();
  MeasurePeak(state, [&] {
    auto r = norvale::network::Fetch(norvale::Context::Background(), f.server->URL("/body"), true, kLimit, f.via);
    if (r.error || r.body.size() != static_cast<std::size_t>(kLimit)) state.SkipWithError("fetch failed");
    benchmark::DoNotOptimize(r.body.data());
  });
}
BENCHMARK(BM_FetchAtLimit)->Unit(benchmark::kMillisecond);

void BM_DiscardingSink(benchmark::State& state) {
  Fixture& f = Shared();
  MeasurePeak(state, [&] {
    auto client = norvale::network::NewClient(norvale::Context::Background(), true, f.via);
    std::int64_t seen = 0;
    auto resp = client->Do(norvale::Context::Background(), {.url = f.server->URL("/body")}, kLimit,
                           [&](std::string_view chunk) -> norvale::Error {
                             seen += static_cast<std::int64_t>(chunk.size());
                             return {};
                           });
    if (resp.error || seen != kLimit) state.SkipWithError("transfer failed");
  });
}
BENCHMARK(BM_DiscardingSink)->Unit(benchmark::kMillisecond);

}  // namespace

// Every C++ allocation is counted; new and delete both go through malloc and free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  void* p = CountedMalloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete(void* p, size_t) noexcept { CountedFree(p); }
#pragma GCC diagnostic pop

int main(int argc, char** argv) {
  curl_global_init_mem(CURL_GLOBAL_DEFAULT, CountedMalloc, CountedFree, CountedRealloc, CountedStrdup, CountedCalloc);
  ::setenv("NORVALE_TEST", "1", 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
