// The hub's costs beside a baseline measured in the same run:
//   - a producer's put with 16 threads while the worker is held, beside a
//     mutex-guarded deque push (p50/p99 per thread as counters);
//   - a once-key event (mark, persist, log) beside the atomic write of the
//     same state bytes;
//   - countryName's first call (tables built) and each lookup, beside a plain
//     hash lookup of an already folded key;
//   - Handle of an "event" with 25 parameters (p50/p99), beside parsing the
//     same bytes alone;
//   - the request rules' plain matchers, beside std::regex.
#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <unordered_map>

#include <benchmark/benchmark.h>

#include "base/json_value.h"
#include "internal/analytics/countries.h"
#include "internal/analytics/hub.h"
#include "internal/analytics/requests.h"
#include "platform/fs/atomic_file.h"

namespace norvale::analytics {

// Reaches past the Component interface to the hub's queue and its opening step, so a benchmark can
// hold the worker, wait for it, or open it at a chosen moment.
class HubTestPeer {
 public:
  // The cast is unchecked, so the component must really be a Hub, as the ones New returns are
  // taken to be here.
  static Hub& Of(const std::shared_ptr<Component>& c) { return static_cast<Hub&>(*c); }
  static bool Put(const std::shared_ptr<Component>& c, JobQueue::Job job) { return Of(c).work_.Put(std::move(job)); }
  // Queues fn on the worker and blocks until it has run. The job refers to this call's own locals,
  // which is why the call must not return earlier. With an empty fn it is a barrier: whatever was
  // queued before has been worked off. Calling it from a job on the worker would make the worker
  // wait for itself.
  static void OnWorker(const std::shared_ptr<Component>& c, const std::function<void(Hub&)>& fn) {
    Hub& h = Of(c);
    std::promise<void> done;
    (void)h.work_.PutWait(Context::Background(), [&] {
      fn(h);
      done.set_value();
    });
    done.get_future().wait();
  }
  static void Open(Hub& h) { h.OpenOnWorker(true); }
};

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each call returns at once with an empty result, so the timings hold the hub's own work and
// nothing of an SDK's.
struct NoSDK final : SDK {
  Error Background() override { return {}; }
  Error ClearUserProperty(std::string_view) override { return {}; }
  Error Close(const Context&) override { return {}; }
  WallTime FirstOpen() override { return {}; }
  Error Flush(const Context&) override { return {}; }
  Error Foreground() override { return {}; }
  Error LogEvent(std::string_view, const Params&) override { return {}; }
  void NewScreen() override {}
  Error SetUserProperty(std::string_view, std::string_view) override { return {}; }
};

// The process id keeps simultaneous runs apart. An existing folder is accepted, so a benchmark
// that is run again under the same name finds the files of its earlier run. main removes the
// shared parent folder and has to build the same path.
std::string BenchDir(const char* name) {
  const fs::path p = fs::temp_directory_path() / ("analytics-bench-" + std::to_string(::getpid())) / name;
  fs::create_directories(p);
  return p.string();
}

Config BenchConfig(const char* name) {
  Config c;
  c.dir = BenchDir(name);
  c.app_id = "1:2:ios:3";
  c.bundle_id = "com.norvale.windows";
  c.app_version = "1.0.9";
  c.open = [](SDKOptions) -> Result<std::unique_ptr<SDK>> { return std::unique_ptr<SDK>(std::make_unique<NoSDK>()); };
  return c;
}

// Sorts the caller's samples in place and picks by index: of 200 samples, p50 is number 100 and
// p99 number 198, counted from 0. With no samples it sets no counters, since there is no element
// to read.
void ReportPercentiles(benchmark::State& state, std::vector<double>& ns) {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  // The library sums a counter over the threads and kAvgThreads divides by their number, so the
  // result is the mean of the threads' own percentiles, not a percentile over all samples.
  state.counters["p50_ns"] = benchmark::Counter(ns[ns.size() / 2], benchmark::Counter::kAvgThreads);
  state.counters["p99_ns"] = benchmark::Counter(ns[ns.size() * 99 / 100], benchmark::Counter::kAvgThreads);
}

// ---------------------------------------------------------------------------
// Producers with the worker held.

struct HeldHub {
  std::shared_ptr<Component> hub;
  std::promise<void> release;
  // Returns only once the worker is inside the blocking job, so no producer is timed against a
  // running worker. The job refers to held, which lives until that wait ends, but copies gate,
  // which it still needs after Start has returned.
  void Start() {
    hub = New(BenchConfig("producers"));
    std::shared_future<void> gate = release.get_future().share();
    std::promise<void> held;
    HubTestPeer::Put(hub, [&held, gate] {
      held.set_value();
      gate.wait();
    });
    held.get_future().wait();
  }
  void Stop() {
    // The gate opens before Close, so that the hub is not closed with its worker still held.
    release.set_value();
    (void)hub->Close(Context::Background());
    hub.reset();
    // A promise can be fulfilled only once. The library may call the benchmark several times to
    // settle the iteration count, and each Start needs a new one.
    release = {};
  }
};
HeldHub held_hub;

// All 16 threads run this function. Thread 0 alone creates and closes the hub, which works because
// the library makes the threads wait for each other at the start and end of the loop; outside the
// loop the others must not touch held_hub. Eight even threads report exits and eight odd ones send
// requests, and the counters average both kinds.
void BM_HubProducerHeldWorker(benchmark::State& state) {
  if (state.thread_index() == 0) held_hub.Start();
  std::vector<double> ns;
  ns.reserve(1 << 16);
  const store::Intent intent;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (state.thread_index() % 2 == 0) {
      held_hub.hub->UncleanExit("crash");  // a service job: dropped and counted once full
    } else {
      auto r = held_hub.hub->Handle(Context::Background(), R"({"op":"install"})");
      benchmark::DoNotOptimize(r);
    }
    // The clock is read before push_back runs, so a growing vector does not lengthen its own
    // sample.
    ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
  ReportPercentiles(state, ns);
  if (state.thread_index() == 0) held_hub.Stop();
}
BENCHMARK(BM_HubProducerHeldWorker)->Threads(16)->UseRealTime();

std::mutex baseline_mu;
std::deque<std::function<void()>> baseline_queue;

void BM_BaselineMutexDequePush(benchmark::State& state) {
  std::vector<double> ns;
  ns.reserve(1 << 16);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    {
      std::lock_guard lock(baseline_mu);
      // Nothing takes entries out, so the limit bounds the memory; once 256 are in, an iteration
      // costs the lock and the size check.
      if (baseline_queue.size() < 256) baseline_queue.push_back([] {});
    }
    ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
  ReportPercentiles(state, ns);
}
BENCHMARK(BM_BaselineMutexDequePush)->Threads(16)->UseRealTime();

// ---------------------------------------------------------------------------
// Once-key events and their persist.

void BM_HubOnceKeyEvent(benchmark::State& state) {
  std::shared_ptr<Component> hub = New(BenchConfig("once"));
  HubTestPeer::OnWorker(hub, [](Hub& h) { HubTestPeer::Open(h); });
  std::int64_t n = 0;
  for (auto _ : state) {
    // A new key each time, so that no event finds its key already marked.
    const std::string key = "first_open_ip_" + std::to_string(n++);
    auto reply = hub->Handle(Context::Background(), R"({"op":"event","name":"bench_once","once":")" + key + R"("})");
    benchmark::DoNotOptimize(reply);
    HubTestPeer::OnWorker(hub, [](Hub&) {});  // the event's job: persist, then log
  }
  state.counters["state_bytes"] = static_cast<double>(EncodeState(HubTestPeer::Of(hub).Snapshot()).size());
  (void)hub->Close(Context::Background());
}
// The state grows by one key per iteration, so the mean depends on the count; it is fixed at 500
// here and in the baseline.
BENCHMARK(BM_HubOnceKeyEvent)->Iterations(500)->UseRealTime();

void BM_BaselineAtomicWriteSameBytes(benchmark::State& state) {
  const std::string dir = BenchDir("atomic");
  State s;
  s.install = "0123456789abcdef0123456789abcdef";
  std::int64_t n = 0;
  for (auto _ : state) {
    // Adding the key and encoding the state stay outside the timing, which leaves the file write
    // alone.
    state.PauseTiming();
    s.once["first_open_ip_" + std::to_string(n++)] = true;
    const std::string data = EncodeState(s);
    state.ResumeTiming();
    Error err = platform::WriteFileAtomic(dir + "/state.json", data, kStateTempPrefix, 0600);
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_BaselineAtomicWriteSameBytes)->Iterations(500)->UseRealTime();

// ---------------------------------------------------------------------------
// Country names.

const char* const kLookups[] = {"usa", "DE", " côte d'ivoire ", "United Kingdom", "대한민국", "ZZ", "fr", "japan"};

// Runs before any other lookup, so it pays for building the tables.
void BM_CountryNameFirstCall(benchmark::State& state) {
  for (auto _ : state) {
    auto name = countryName("germany");
    benchmark::DoNotOptimize(name);
  }
}
// A second iteration or repetition would find the tables built and hide their cost in the mean.
BENCHMARK(BM_CountryNameFirstCall)->Iterations(1)->Repetitions(1);

void BM_CountryNameLookup(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    auto name = countryName(kLookups[i++ % std::size(kLookups)]);
    benchmark::DoNotOptimize(name);
  }
}
BENCHMARK(BM_CountryNameLookup);

void BM_BaselineHashLookup(benchmark::State& state) {
  std::unordered_map<std::string, std::string> table;
  for (const auto& [alias, code] : countryAliases()) table.emplace(alias, code);
  // The entries of kLookups in the same order, already trimmed and in lower case, so the
  // difference between the two benchmarks includes the folding. find takes a std::string, so
  // building the key is timed too.
  const char* const folded[] = {"usa", "de", "côte d'ivoire", "united kingdom", "대한민국", "zz", "fr", "japan"};
  std::size_t i = 0;
  for (auto _ : state) {
    auto it = table.find(folded[i++ % std::size(folded)]);
    benchmark::DoNotOptimize(it);
  }
}
BENCHMARK(BM_BaselineHashLookup);

// ---------------------------------------------------------------------------
// The screens' requests.

std::string EventWith25Params() {
  std::string out = R"({"op":"event","name":"screen_view","params":{)";
  for (int i = 0; i < 25; ++i) {
    // Every third value is text, the rest numbers: param_0 is "some text", param_1 is 1000, giving
    // 9 texts and 16 numbers.
    out += fmt::format(R"({}"param_{}":{})", i ? "," : "", i, i % 3 == 0 ? "\"some text\"" : std::to_string(i * 1000));
  }
  return out + "}}";
}

void BM_HubHandleEvent25(benchmark::State& state) {
  std::shared_ptr<Component> hub = New(BenchConfig("handle"));
  HubTestPeer::OnWorker(hub, [](Hub&) {});  // loaded
  const std::string req = EventWith25Params();
  std::vector<double> ns;
  ns.reserve(1 << 20);
  std::int64_t busy = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = hub->Handle(Context::Background(), req);
    ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    // Failed replies are counted but their times stay among the samples, so a high count means the
    // percentiles largely describe refusals.
    if (!r.ok()) ++busy;
  }
  ReportPercentiles(state, ns);
  state.counters["busy"] = static_cast<double>(busy);
  (void)hub->Close(Context::Background());
}
BENCHMARK(BM_HubHandleEvent25);

void BM_BaselineParseSameBytes(benchmark::State& state) {
  const std::string req = EventWith25Params();
  std::vector<double> ns;
  ns.reserve(1 << 20);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto v = json::Parse(req);
    benchmark::DoNotOptimize(v);
    ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
  ReportPercentiles(state, ns);
}
BENCHMARK(BM_BaselineParseSameBytes);

// By the patterns in the regex baseline, "9lives" fails on its first character and the last entry,
// at 41 characters, exceeds the event name's 40 but would fit a once key's 64.
const char* const kRuleInputs[] = {"screen_view", "report_online_ma", "9lives", "first_open_ip_abcdef",
                                   "a_very_long_event_name_that_is_too_long_x"};

void BM_RulesPlainMatchers(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    const char* in = kRuleInputs[i++ % std::size(kRuleInputs)];
    bool ok = rules::EventName(in) && rules::OnceKey(in);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_RulesPlainMatchers);

void BM_BaselineRulesRegex(benchmark::State& state) {
  // Compiled once outside the loop, so only the matching is timed.
  const std::regex name("^[A-Za-z][A-Za-z0-9_]{0,39}$"), once("^[A-Za-z][A-Za-z0-9_]{0,63}$");
  std::size_t i = 0;
  for (auto _ : state) {
    const char* in = kRuleInputs[i++ % std::size(kRuleInputs)];
    bool ok = std::regex_match(in, name) && std::regex_match(in, once);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_BaselineRulesRegex);

}  // namespace
}  // namespace norvale::analytics

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs after the last benchmark, when the hubs are closed. If a filter left out the benchmarks
  // that create folders, there is nothing to remove, which is not an error.
  std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                              ("analytics-bench-" + std::to_string(::getpid())));
  return 0;
}
