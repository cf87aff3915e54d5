// The event path's hot spots, each beside a baseline measured in the same run:
// building an envelope (small and near the 32 KiB bound) beside nlohmann's
// ordered_json dumping the same properties, and gzip of a 1 MiB batch beside
// zlib's compress2 at the same level.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "mivo/core/events/batch.h"
#include "mivo/core/wire/event/intake.h"
#include "mivo/testing/crypto/openssl_host_crypto.h"

namespace {

// Returns the same reading on each call, so no system clock call is part of the measured time.
class FixedClock final : public mivo::HostClock {
 public:
  mivo::ClockReading now() const override { return {std::string("boot"), 1'772'352'900'250, 5}; }
};

// One property of each of four value types: string, integer, floating point and boolean.
std::vector<mivo::EventProperty> small_properties() {
  return {{"screen", std::string("settings")}, {"count", std::int64_t{3}}, {"ratio", 0.25}, {"first", true}};
}

// About 30 KiB of properties: the envelope stays under 32,768 bytes.
std::vector<mivo::EventProperty> large_properties() {
  std::vector<mivo::EventProperty> p;
  // 30 values of 1,000 characters make 30,000 bytes before names and punctuation. The fill letter
  // wraps after z, so p26 is filled with a again.
  for (int i = 0; i < 30; ++i) p.push_back({"p" + std::to_string(i), std::string(1'000, 'a' + i % 26)});
  return p;
}

// ordered_json keeps insertion order, so the properties are dumped in the order of the vector.
nlohmann::ordered_json as_json(const std::vector<mivo::EventProperty>& properties) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const mivo::EventProperty& p : properties) {
    // The lambda is instantiated for each alternative of the value, so a number or boolean is
    // stored as such and not as text.
    std::visit([&](const auto& v) { j[p.name] = v; }, p.value);
  }
  return j;
}

// The clock, crypto, context and intake are set up once, before the loop, so the time covers only
// building an envelope and taking it from the intake.
void build_envelopes(benchmark::State& state, const std::vector<mivo::EventProperty>& properties) {
  const FixedClock clock;
  const mivo::testing::OpenSslHostCrypto crypto;
  const mivo::EventVersionContext versions{.policy_version = 1, .config_version = 2, .app_version = "2.4.0",
                                           .os_version = "10.0.22631", .sdk_version = "1.0.0",
                                           .platform_version = "windows", .customer_user_id = std::nullopt};
  const mivo::EventContext context{.clock = clock, .crypto = crypto, .versions = versions};
  mivo::EventIntake intake = mivo::event_intake_new("ins_0123456789abcdef0123456789abcdef", 0).value();
  for (auto _ : state) {
    const mivo::EventOutcome outcome = mivo::event_build_envelope(intake, context, mivo::EventKind::custom,
                                                                  "screen.view", properties, std::nullopt);
    // A refused event would make the round cheaper than a real build, so the run is reported as an
    // error instead of giving a misleading time.
    if (outcome.kind != mivo::EventOutcomeKind::accepted) state.SkipWithError("event refused");
    benchmark::DoNotOptimize(intake.take_front());
  }
}

void BM_BuildEnvelopeSmall(benchmark::State& state) { build_envelopes(state, small_properties()); }
void BM_BuildEnvelope32KiB(benchmark::State& state) { build_envelopes(state, large_properties()); }

void dump_ordered_json(benchmark::State& state, const std::vector<mivo::EventProperty>& properties) {
  for (auto _ : state) {
    // Built from the properties each time, as the envelope is.
    benchmark::DoNotOptimize(as_json(properties).dump());
  }
}
void BM_BaselineOrderedJsonSmall(benchmark::State& state) { dump_ordered_json(state, small_properties()); }
void BM_BaselineOrderedJson32KiB(benchmark::State& state) { dump_ordered_json(state, large_properties()); }

BENCHMARK(BM_BuildEnvelopeSmall);
BENCHMARK(BM_BaselineOrderedJsonSmall);
BENCHMARK(BM_BuildEnvelope32KiB);
BENCHMARK(BM_BaselineOrderedJson32KiB);

// A 1 MiB JSON-like batch body: repetitive like real envelopes, with some noise.
std::string batch_body() {
  // The fixed seed gives both compression benchmarks the same bytes to work on.
  std::mt19937 rng(7);
  std::string body = "[";
  // One appended item is under 100 bytes, so stopping within 300 bytes of the limit keeps the body
  // inside what compress_event_batch accepts.
  while (body.size() < mivo::kEventBatchMaxBytes - 300) {
    body += "{\"event_id\":\"" + std::to_string(rng()) + "\",\"event_name\":\"screen.view\",\"sequence\":" +
            std::to_string(rng() % 100000) + ",\"properties\":{}},";
  }
  // The last item ended with a comma; replacing it with the bracket closes the array without
  // changing the length.
  body.back() = ']';
  return body;
}

void BM_CompressEventBatch1MiB(benchmark::State& state) {
  const std::string body = batch_body();
  for (auto _ : state) {
    auto gz = mivo::compress_event_batch(body);
    if (!gz) state.SkipWithError("compression refused");
    benchmark::DoNotOptimize(gz);
  }
  // Counts input bytes, not compressed ones, so the throughput can be compared directly with the
  // baseline's.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_CompressEventBatch1MiB);

void BM_BaselineCompress2Level6(benchmark::State& state) {
  const std::string body = batch_body();
  // compressBound is the worst case, so compress2 cannot run out of room. This buffer is allocated
  // once outside the timing, while compress_event_batch allocates its output on each call.
  std::vector<Bytef> out(compressBound(static_cast<uLong>(body.size())));
  for (auto _ : state) {
    // compress2 reads the capacity from size and overwrites it with the written length, so it must
    // be set again each round.
    uLongf size = static_cast<uLongf>(out.size());
    // This writes the zlib wrapper with an Adler-32 checksum, whereas the batch is gzip with a
    // CRC-32, so the two differ slightly in checksum work.
    compress2(out.data(), &size, reinterpret_cast<const Bytef*>(body.data()), static_cast<uLong>(body.size()), 6);
    benchmark::DoNotOptimize(size);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_BaselineCompress2Level6);

}  // namespace

BENCHMARK_MAIN();
