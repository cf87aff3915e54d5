// Speed of recording next to baselines measured in the same run: Append with
// the queue at its 50,000-record cap (no bulk records, so eviction walks past
// every record after the in-flight ones; with bulk records; and below the cap),
// LogEvent at the cap and below it, and LogEvent's latency (one durable commit)
// beside a raw 4 KiB write + fsync. The ratios are printed at the end.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "measurement-sdk/sdk/core.h"
#include "platform/sysinfo/fake_system_facts.h"

namespace norvale::msdk {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "msdkbench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

class NoSend final : public Transport {
 public:
  Outcome Send(const Context&, const measurementpb::Batch&) override { return Outcome::kDelivered; }
};

Error Zeros(std::span<std::uint8_t> out) {
  for (auto& b : out) b = 0x42;
  return {};
}

store::Record Rec(bool bulk) {
  store::Record r;
  r.event.set_name(bulk ? "bulk" : "event");
  r.event.set_timestamp_millis(1);
  r.bulk = bulk;
  return r;
}

// Fills the queue of `dir` with `n` records, every `bulk_every`-th one bulk (0: none).
void Fill(const std::string& dir, int n, int bulk_every) {
  auto opened = store::Store::Open(dir, 1);
  if (!opened.ok()) std::abort();
  (void)opened->store->Update([&](store::Tx& tx) -> Error {
    for (int i = 0; i < n; ++i) {
      store::Appended a = tx.Append(Rec(bulk_every != 0 && i % bulk_every == 0));
      if (a.err) return a.err;
    }
    return {};
  });
  (void)opened->store->Close();
}

void BM_RawWriteAndFsync(benchmark::State& state) {
  TempDir dir;
  int fd = ::open((dir.path + "/raw").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  std::string page(4096, 'p');
  for (auto _ : state) {
    if (::pwrite(fd, page.data(), page.size(), 0) != 4096 || ::fsync(fd) != 0) state.SkipWithError("write");
  }
  ::close(fd);
}
BENCHMARK(BM_RawWriteAndFsync)->UseRealTime();

// Append of one record per transaction; arg 0: records already queued, arg 1: every n-th bulk.
void BM_Append(benchmark::State& state) {
  TempDir dir;
  Fill(dir.path, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  auto opened = store::Store::Open(dir.path, 1);
  if (!opened.ok()) return state.SkipWithError("open");
  for (auto _ : state) {
    Error err = opened->store->Update([](store::Tx& tx) { return tx.Append(Rec(false)).err; });
    if (err) state.SkipWithError("append");
  }
  (void)opened->store->Close();
}
BENCHMARK(BM_Append)->Args({50'000, 0})->Args({50'000, 2})->Args({10'000, 0})->UseRealTime()->Unit(benchmark::kMicrosecond);

// LogEvent through the core; arg 0: records already queued, arg 1: every n-th bulk.
void BM_LogEvent(benchmark::State& state) {
  TempDir dir;
  FakeClock clock;
  platform::FakeSystemFacts facts;
  Options o{.app_id = "1:2:ios:3", .bundle_id = "b", .app_version = "1", .dir = dir.path};
  o.transport = std::make_shared<NoSend>();
  o.facts = &facts;
  auto first = Core::newCore(clock, Zeros, [](std::int64_t) { return std::int64_t(0); }, o);
  if (!first.ok()) return state.SkipWithError("core");
  first->reset();
  Fill(dir.path, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  auto c = Core::newCore(clock, Zeros, [](std::int64_t) { return std::int64_t(0); }, o);
  if (!c.ok()) return state.SkipWithError("core");
  for (auto _ : state) {
    if ((*c)->logEvent("event", {{"n", std::int64_t(1)}})) state.SkipWithError("log");
  }
}
BENCHMARK(BM_LogEvent)->Args({50'000, 0})->Args({50'000, 2})->Args({10'000, 0})->UseRealTime()->Unit(benchmark::kMicrosecond);

// Keeps each run's real seconds per iteration, to print ratios after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.iterations > 0) times[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace
}  // namespace norvale::msdk

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  norvale::msdk::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const std::string& a, const std::string& b) {
    auto ia = reporter.times.find(a), ib = reporter.times.find(b);
    if (ia == reporter.times.end() || ib == reporter.times.end() || ib->second == 0) return;
    std::printf("%s / %s = %.2f\n", a.c_str(), b.c_str(), ia->second / ib->second);
  };
  ratio("BM_Append/50000/0/real_time", "BM_Append/10000/0/real_time");
  ratio("BM_Append/50000/2/real_time", "BM_Append/10000/0/real_time");
  ratio("BM_LogEvent/50000/0/real_time", "BM_LogEvent/10000/0/real_time");
  ratio("BM_LogEvent/50000/2/real_time", "BM_LogEvent/10000/0/real_time");
  ratio("BM_LogEvent/10000/0/real_time", "BM_RawWriteAndFsync/real_time");
  benchmark::Shutdown();
  return 0;
}
