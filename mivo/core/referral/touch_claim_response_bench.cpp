// Speed of the touch claim answer reader on a 1 MiB schema-4 body, beside the
// work any reader of that body must do at least (the strict check plus one
// nlohmann-json parse of the same bytes) as the baseline of the same run.
#include <benchmark/benchmark.h>

#include <string>

#include "mivo/core/json/bounded.h"
#include "mivo/core/json/json_value.h"
#include "mivo/core/referral/touch_claim_response.h"

namespace {

// A valid schema-4 referral answer of exactly 1 MiB: the candidate's reason
// text carries the bulk, with escapes and non-ASCII text mixed in.
const std::string& big_body() {
  static const std::string body = [] {
    const std::string hex = "0123456789abcdef0123456789abcdef";
    const std::string head = R"({"schema_version":4,"touch_kind":"referral","candidate":{"kind":"link","parent_installation_id":"ins_)" +
                             hex + R"(","occurred_at":"2024-01-01T00:00:00Z","receipt_sequence":1,"valid":true,"reason":")";
    const std::string tail = R"(","disposition":null},"safe_route":{"delivery_id":"rte_)" + hex + hex +
                             R"(","name":"open","parameters":{"a":"1"}},"paid":null,"acquisition":{"source":"s","medium":"m","campaign":null,"campaign_id":null}})";
    std::string reason;
    const std::string piece = "referral \\\"text\\\" caf\xC3\xA9 \\u00e9 ";
    while (head.size() + reason.size() + piece.size() + tail.size() <= (1u << 20)) reason += piece;
    reason.append((1u << 20) - head.size() - reason.size() - tail.size(), 'x');
    return head + reason + tail;
  }();
  return body;
}

void BM_ReadTouchClaimResponse(benchmark::State& state) {
  const std::string& body = big_body();
  for (auto _ : state) {
    auto result = mivo::read_touch_claim_response(mivo::ClaimResponseSchema::schema_4, body);
    if (!result) state.SkipWithError("body refused");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadTouchClaimResponse)->Unit(benchmark::kMillisecond);

// Baseline: the strict check plus a nlohmann parse of the same bytes.
void BM_Baseline_StrictCheckAndParse(benchmark::State& state) {
  const std::string& body = big_body();
  for (auto _ : state) {
    auto text = mivo::json_check_document(body, mivo::limits::kBackEndResponse);
    auto value = mivo::json_parse_value(*text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Baseline_StrictCheckAndParse)->Unit(benchmark::kMillisecond);

}  // namespace

// Prints the reader's time as a multiple of the baseline after the usual table.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  struct Collect : benchmark::ConsoleReporter {
    double reader = 0, baseline = 0;
    void ReportRuns(const std::vector<Run>& runs) override {
      ConsoleReporter::ReportRuns(runs);
      for (const Run& r : runs) {
        if (r.run_type != Run::RT_Iteration) continue;
        const std::string name = r.benchmark_name();
        if (name.starts_with("BM_ReadTouchClaimResponse")) reader = r.GetAdjustedRealTime();
        if (name.starts_with("BM_Baseline")) baseline = r.GetAdjustedRealTime();
      }
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (reporter.baseline > 0) {
    std::printf("read_touch_claim_response / (strict check + nlohmann parse) = %.2f\n",
                reporter.reader / reporter.baseline);
  }
  benchmark::Shutdown();
  return 0;
}
