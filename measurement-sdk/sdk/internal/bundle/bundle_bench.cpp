// Cost of turning a full upload's worth of records (5,000) into an encoded
// batch, next to the baseline of serialising the same events alone, measured in
// the same run: the difference is what bundling adds (copies, sizing, the
// per-bundle fields and the properties).
#include <benchmark/benchmark.h>

#include "measurement-sdk/sdk/internal/bundle/bundle.h"

namespace norvale::msdk::bundle {
namespace {

// The events differ in name and values but share props version 1, so a version change never ends a
// bundle. Each event encodes to roughly 160 bytes; 500 of them would be about 80,000 bytes, so a
// bundle here fills by size before it reaches 500 events.
std::vector<store::Record> Records() {
  std::vector<store::Record> out;
  for (int i = 0; i < 5000; ++i) {
    store::Record r{.seq = static_cast<std::uint64_t>(i + 1), .props = 1};
    auto& e = r.event;
    e.set_name(i % 3 == 0 ? "screen_view" : "_e");
    e.set_timestamp_millis(1700000000000 + i * 1000);
    e.set_previous_timestamp_millis(1700000000000 + i * 1000 - 500);
    for (int p = 0; p < 6; ++p) {
      auto* param = e.add_param();
      param->set_name("param_" + std::to_string(p));
      if (p % 2 == 0) {
        param->set_string_value("value of parameter " + std::to_string(p));
      } else {
        param->set_int_value(i * p);
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<store::Prop> Props() {
  std::vector<store::Prop> out;
  for (int i = 0; i < 10; ++i) out.push_back({.name = "prop_" + std::to_string(i), .str = "some value", .set_ms = 1});
  return out;
}

void BM_SerializeEventsAlone(benchmark::State& state) {
  const auto records = Records();
  std::size_t bytes = 0;
  // Kept outside the loop so the string's buffer is reused from event to event; the baseline then
  // measures encoding rather than an allocation per event.
  std::string out;
  for (auto _ : state) {
    // Reset on each pass so the counter reports the bytes of one pass, not a sum that grows with
    // the iteration count.
    bytes = 0;
    for (const auto& r : records) {
      r.event.SerializeToString(&out);
      bytes += out.size();
      benchmark::DoNotOptimize(out);
    }
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(records.size()));
}
BENCHMARK(BM_SerializeEventsAlone);

void BM_BuildAndEncode(benchmark::State& state) {
  const auto records = Records();
  const auto props = Props();
  const Meta meta{.app_id = "1:123:web:abc", .bundle_id = "com.norvale.app", .app_version = "2.5.1",
                  .app_instance_id = "0123456789abcdef0123456789abcdef", .platform = "windows",
                  .os_version = "10.0.22631", .device_model = "Desktop", .locale = "en-us"};
  std::size_t bytes = 0, bundles = 0, taken = 0;
  for (auto _ : state) {
    // The lookup returns a copy of the ten properties, so that copy is part of the measured cost.
    // Build and the encoding below are both timed; the records and properties are made once,
    // before the loop.
    auto built = Build(
        records, [&](std::uint64_t) -> Result<std::optional<std::vector<store::Prop>>> { return std::optional(props); },
        Counters{}, 1700000000000, meta);
    std::string out = built->batch->SerializeAsString();
    bytes = out.size();
    bundles = static_cast<std::size_t>(built->batch->bundle_size());
    // Records that went into the batch. Build stops at ten bundles, so this can be lower than the
    // number offered.
    taken = built->taken;
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["bundles"] = static_cast<double>(bundles);
  state.counters["taken"] = static_cast<double>(taken);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(records.size()));
}
BENCHMARK(BM_BuildAndEncode);

}  // namespace
}  // namespace norvale::msdk::bundle

BENCHMARK_MAIN();
