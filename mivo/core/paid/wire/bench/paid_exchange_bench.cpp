// Cost of the exchange's answer readers on bodies near 1 MiB (a challenge padded
// with white space inside its provider list, and a pending-conversions list
// padded the same way), beside the baseline of the strict check plus an
// nlohmann parse of the same bytes.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "mivo/core/json/bounded.h"
#include "mivo/core/paid/wire/paid_exchange.h"

namespace {

// Stays 576 bytes under kPaidAnswerLimit (1,048,576), so both padded bodies pass the size check
// and are read in full.
constexpr std::size_t kTarget = 1'048'000;

// Puts the spaces between head and tail, so the seam must be a spot where JSON allows white space;
// both callers split just after "[". head and tail together must not exceed kTarget, since the
// unsigned subtraction would wrap to a huge count.
std::string padded(std::string head, const std::string& tail) {
  head.append(kTarget - head.size() - tail.size(), ' ');
  return head + tail;
}

// Built once on first use; later calls inside the timed loops just return the reference.
const std::string& challenge_body() {
  static const std::string body = padded(
      R"({"challenge_id":"pch_0123456789abcdef0123456789abcdef","nonce":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",)"
      R"("observed_ip":"192.0.2.7","expires_at":"2030-01-01T00:00:00Z","replayed":false,"tpm_activation":null,)"
      R"("ip_lookup_providers":[)",
      R"({"provider":"ip_api_free_v1","endpoint":"https://lookup.test","api_key":null}]})");
  return body;
}

// Holds sixteen entries, the largest list pending_conversions_read accepts, so the per-entry
// checks run at their fullest.
const std::string& pending_body() {
  static const std::string body = [] {
    std::string entries;
    for (int i = 0; i < 16; ++i) {
      if (i) entries += ',';
      entries += R"({"subject_id":"01234567-89ab-4def-8123-456789abcdef","event_name":"first_open_ip_x"})";
    }
    return padded(R"({"conversions":[)", entries + "]}");
  }();
  return body;
}

void baseline(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    // Limit of 1 << 20 equals kPaidAnswerLimit, which keeps the strict check comparable with the
    // readers' own.
    const mivo::Checked<std::string_view> text = mivo::json_check_document(body, 1 << 20);
    benchmark::DoNotOptimize(nlohmann::json::parse(*text, nullptr, false));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_ChallengeBaseline(benchmark::State& state) { baseline(state, challenge_body()); }
void BM_ChallengeRead(benchmark::State& state) {
  // One read before timing: a refused body would return early, and the loop would measure the
  // failure path instead of a full read.
  if (!mivo::paid_challenge_read(challenge_body()).ok()) state.SkipWithError("challenge body refused");
  for (auto _ : state) benchmark::DoNotOptimize(mivo::paid_challenge_read(challenge_body()).ok());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * challenge_body().size()));
}
void BM_PendingBaseline(benchmark::State& state) { baseline(state, pending_body()); }
void BM_PendingRead(benchmark::State& state) {
  const auto first = mivo::pending_conversions_read(pending_body());
  // SkipWithError takes a C string, so the failure text is first copied into a std::string that
  // ends in a null byte.
  if (!first.ok()) state.SkipWithError(std::string(first.failure().text()).c_str());
  for (auto _ : state) benchmark::DoNotOptimize(mivo::pending_conversions_read(pending_body()).ok());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pending_body().size()));
}

}  // namespace

BENCHMARK(BM_ChallengeBaseline);
BENCHMARK(BM_ChallengeRead);
BENCHMARK(BM_PendingBaseline);
BENCHMARK(BM_PendingRead);
BENCHMARK_MAIN();
