// Speed and peak memory of parsing and sorting a full 8 MiB catalogue, beside a
// plain CSV split of the same bytes (every line cut at its commas into owned
// strings) as the baseline measured in the same run. Peak memory is the most
// the heap held above its level at the start of an iteration.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "internal/service/catalogue/catalogue_doc.h"
#include "internal/service/catalogue/parse_catalogue.h"

namespace {

std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void Note(std::int64_t delta) {
  const std::int64_t now = g_live.fetch_add(delta, std::memory_order_relaxed) + delta;
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  Note(static_cast<std::int64_t>(malloc_usable_size(p)));
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  Note(-static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace norvale::catalogue {
namespace {

// About 8 MiB in the public catalogue's shape: rows of ordinary figures with a
// profile of some 5 KiB (about 7 KiB of Base64) each.
const std::string& Catalogue() {
  static const std::string doc = [] {
    std::string profile;
    while (profile.size() < 5000) profile += "remote 192.0.2.1 443\n<ca>\nMIIDSzCCAjOgAwIBAgIUNorvaleBench\n</ca>\n";
    std::vector<testdoc::Row> rows;
    std::size_t size = 0;
    for (int i = 0; size < (8u << 20) - 16384; ++i) {
      rows.push_back({.host = fmt::format("public-vpn-{}", i),
                      .ip = fmt::format("198.51.{}.{}", i / 250 % 250, i % 250 + 1),
                      .score = std::to_string(1000000 - i * 37 % 99991),
                      .ping = std::to_string(i % 97),
                      .speed = std::to_string(i * 7919 % 1000000),
                      .country_long = i % 3 ? "Japan" : "Korea Republic of",
                      .country_short = i % 3 ? "JP" : "KR",
                      .sessions = std::to_string(i % 50),
                      .profile_b64 = testdoc::Base64(profile + std::to_string(i))});
      size += testdoc::Line(rows.back()).size() + 2;
    }
    return testdoc::Document(rows);
  }();
  return doc;
}

std::vector<std::vector<std::string>> PlainSplit(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    auto& fields = records.emplace_back();
    for (;;) {
      const std::size_t comma = line.find(',');
      fields.emplace_back(line.substr(0, comma));
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
  }
  return records;
}

template <typename Fn>
void Measure(benchmark::State& st, Fn fn) {
  const std::string& doc = Catalogue();
  std::int64_t peak = 0;
  for (auto _ : st) {
    const std::int64_t base = g_live.load();
    g_peak.store(base);
    fn(doc);
    peak = std::max(peak, g_peak.load() - base);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * doc.size()));
  st.counters["doc_MiB"] = static_cast<double>(doc.size()) / (1 << 20);
  st.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
}

void BM_ParseCatalogue(benchmark::State& st) {
  Measure(st, [&st](const std::string& doc) {
    auto got = ParseCatalogue(doc);
    if (!got.ok()) st.SkipWithError(got.error().text().c_str());
    benchmark::DoNotOptimize(got);
  });
}
BENCHMARK(BM_ParseCatalogue)->Unit(benchmark::kMillisecond);

void BM_PlainCsvSplit(benchmark::State& st) {
  Measure(st, [](const std::string& doc) { benchmark::DoNotOptimize(PlainSplit(doc)); });
}
BENCHMARK(BM_PlainCsvSplit)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvale::catalogue

BENCHMARK_MAIN();
