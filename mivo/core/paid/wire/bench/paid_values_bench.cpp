// Cost of reading the back end's pending-conversions answer: a 1 MiB body
// through the strict check, the parse and the list read, beside nlohmann
// parsing the same bytes alone; and a 1 MiB array of empty arrays read as a
// conversion list, with the peak of live heap bytes it causes beside the bytes
// the parse alone holds, which shows the up-front reservation staying within
// its cap.
#if defined(__GNUC__) && !defined(__clang__)
// g++ pairs the replaced operator new below with std::free inside inlined
// library code and calls it a mismatch; both sides are this file's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "mivo/core/json/bounded.h"
#include "mivo/core/paid/wire/paid_values.h"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void note_alloc(std::size_t n) {
  const std::size_t now = g_live.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  note_alloc(n);
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(*reinterpret_cast<std::size_t*>(base));
  std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace mivo;

constexpr std::size_t kBody = 1 << 20;

std::string conversions_body() {
  std::string body = R"({"conversions":[)";
  for (int i = 0; body.size() < kBody - 128; ++i) {
    if (i) body += ',';
    body += R"({"subject_id":"0b7e4d2c-1f3a-4c5d-8e9f-)" + std::to_string(100000000000 + i) +
            R"(","event_name":"purchase"})";
  }
  body += "]}";
  return body;
}

std::string empty_arrays_body() {
  std::string body = "[";
  while (body.size() < kBody - 4) body += "[],";
  body += "[]]";
  return body;
}

void BM_ConversionsCheckParseRead(benchmark::State& state) {
  const std::string body = conversions_body();
  for (auto _ : state) {
    const Checked<std::string_view> text = json_check_document(body, 2 * kBody);
    std::optional<JsonValue> value = json_parse_value(*text);
    auto read = json_value_read_pending_conversions(*value);
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ConversionsCheckParseRead);

void BM_ConversionsBaselineNlohmannParse(benchmark::State& state) {
  const std::string body = conversions_body();
  for (auto _ : state) {
    nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ConversionsBaselineNlohmannParse);

// Counters: peak heap of the parse alone (baseline) and of parse plus list read;
// the difference is what the read reserved and built before failing.
void BM_EmptyArraysPeakAllocation(benchmark::State& state) {
  const std::string body = empty_arrays_body();
  std::size_t parse_peak = 0;
  std::size_t read_peak = 0;
  for (auto _ : state) {
    const std::size_t before = g_live.load();
    g_peak.store(before);
    std::optional<JsonValue> value = json_parse_value(body);
    parse_peak = g_peak.load() - before;
    g_peak.store(g_live.load());
    const std::size_t held = g_live.load();
    auto read = json_value_read_pending_conversion_list(*value);
    benchmark::DoNotOptimize(read);
    read_peak = g_peak.load() - held;
  }
  state.counters["elements"] = static_cast<double>(body.size() / 3);
  state.counters["baseline_parse_peak_bytes"] = static_cast<double>(parse_peak);
  state.counters["list_read_extra_peak_bytes"] = static_cast<double>(read_peak);
  state.counters["reserve_cap_bytes"] = static_cast<double>(wire::kListReserveBytes);
}
BENCHMARK(BM_EmptyArraysPeakAllocation);

}  // namespace

BENCHMARK_MAIN();
