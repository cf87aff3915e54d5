// Speed of reading and writing a saved state that carries a large cached
// configuration, next to nlohmann-json's own parse and dump of the same bytes
// as the baseline.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "base/json_value.h"

namespace norvale::json {
namespace {

struct State {
  bool setup_complete = false;
  std::string boot_id;
  std::map<std::string, Value> config;
};
// Write visits the map in ascending key order by itself; kSortKeys acts on the raw values inside
// it. Each one is stored as h, p, mv, on and written as h, mv, on, p, so the write benchmark pays
// for a real sort per entry.
void DescribeJson(Members& m, State& s) {
  m.Field("setupComplete", s.setup_complete);
  m.Field("bootId", s.boot_id, kOmitEmpty);
  m.Field("config", s.config, kOmitEmpty | kSortKeys);
}

// About 1 MiB: many keys holding small objects, texts and numbers.
const std::string& Document() {
  // Built on the first call and kept, so the benchmarks share identical bytes and one size for
  // their rates.
  static const std::string doc = [] {
    std::string d = R"({"setupComplete":true,"bootId":"boot-counter:7","config":{)";
    for (int i = 0; d.size() < 1000000; ++i) {
      if (i) d += ',';
      // Entry 123, for example, gets port 443 + 23 = 466 and the fraction 123.5, which mixes text,
      // integer, double and boolean in each object.
      d += fmt::format(R"("k{}":{{"h":"host-{}.example","p":{},"mv":{}.5,"on":true}})", i, i, 443 + i % 100, i);
    }
    d += "}}";
    return d;
  }();
  return doc;
}

void BM_ReadState(benchmark::State& st) {
  for (auto _ : st) {
    // A fresh record per iteration keeps an earlier result from being reused; its construction and
    // destruction are part of the measured time.
    State s;
    Error err = Read(Document(), s, {.max_bytes = 2 << 20});
    benchmark::DoNotOptimize(err);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * Document().size()));
}
BENCHMARK(BM_ReadState)->Unit(benchmark::kMillisecond);

void BM_WriteState(benchmark::State& st) {
  State s;
  // An error converts to true. After SkipWithError the loop below does not run, so a failed read
  // cannot pass as a fast write of an almost empty record.
  if (Read(Document(), s, {.max_bytes = 2 << 20})) st.SkipWithError("read failed");
  for (auto _ : st) benchmark::DoNotOptimize(Write(s));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * Document().size()));
}
BENCHMARK(BM_WriteState)->Unit(benchmark::kMillisecond);

void BM_Parse(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(Parse(Document(), {.max_bytes = 2 << 20}));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * Document().size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

// nlohmann's sorted-map value: its parse is not quadratic, unlike ordered_json's.
void BM_BaselineNlohmannSortedParse(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(nlohmann::json::parse(Document()));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * Document().size()));
}
BENCHMARK(BM_BaselineNlohmannSortedParse)->Unit(benchmark::kMillisecond);

void BM_BaselineNlohmannParse(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(Value::parse(Document()));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * Document().size()));
}
BENCHMARK(BM_BaselineNlohmannParse)->Unit(benchmark::kMillisecond);

void BM_BaselineNlohmannDump(benchmark::State& st) {
  // Parsed before the loop so that the timing covers dump alone.
  const Value v = Value::parse(Document());
  for (auto _ : st) benchmark::DoNotOptimize(v.dump());
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * Document().size()));
}
BENCHMARK(BM_BaselineNlohmannDump)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvale::json

BENCHMARK_MAIN();
