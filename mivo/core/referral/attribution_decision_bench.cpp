// Speed of parse_decision_response on a decision with 64 candidates and 64
// traced candidates, and on a 1 MiB decision, each beside the work any reader of
// the same bytes must do at least (the strict check plus one nlohmann-json parse)
// measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <variant>

#include "mivo/core/json/bounded.h"
#include "mivo/core/json/json_value.h"
#include "mivo/core/referral/attribution_decision.h"

namespace {

// The receipt also sets valid, so consecutive candidates alternate between false and true. It must
// be at least 1 or the decision checks refuse the whole document.
mivo::Candidate candidate(std::int64_t receipt) {
  return mivo::Candidate{.kind = mivo::CandidateKind::code,
                         .parent_installation_id = "ins_0123456789abcdef0123456789abcdef",
                         .occurred_at = "2024-01-01T00:00:00.123Z",
                         .receipt_sequence = receipt,
                         .valid = receipt % 2 == 0,
                         .reason = "within_window",
                         .disposition = "considered"};
}

// Sets every value that the checks would refuse at its default, so that parsing runs through all
// its stages. The letter r needs no JSON escape, so each extra reason byte adds exactly one byte
// to the written text.
mivo::AttributionDecision decision(std::size_t reason_bytes) {
  mivo::AttributionDecision d;
  d.installation_id = "ins_fedcba9876543210fedcba9876543210";
  d.parent_installation_id = "ins_0123456789abcdef0123456789abcdef";
  d.evidence = "code";
  d.decided_at = "2024-05-01T10:00:00Z";
  d.reason = std::string(reason_bytes, 'r');
  for (int i = 1; i <= 64; ++i) d.candidates.push_back(candidate(i));
  d.decision_hash = std::string(64, 'a');
  d.policy_version = 1;
  d.config_version = 1;
  d.post_decision_candidate_trace = mivo::PostDecisionCandidateTrace{.total_count = 64, .omitted_count = 0};
  for (int i = 1; i <= 64; ++i) d.post_decision_candidate_trace->candidates.push_back(candidate(100 + i));
  return d;
}

// Each body is built once, on first use, and lives until the program ends, so the returned
// references stay valid.
const std::string& body(int which) {
  static const std::string small = [] {
    std::string out;
    mivo::attribution_decision_write_json(decision(11), out);
    return out;
  }();
  static const std::string big = [] {
    // The probe has an empty reason and so measures everything else. If it takes P bytes, a reason
    // of 1,048,576 - P bytes brings the document to exactly the largest size the reader accepts.
    std::string probe;
    mivo::attribution_decision_write_json(decision(0), probe);
    std::string out;
    mivo::attribution_decision_write_json(decision((1u << 20) - probe.size()), out);
    return out;
  }();
  return which == 0 ? small : big;
}

mivo::HttpResponse response(int which) {
  mivo::HttpResponse r;
  r.status = 200;
  r.body.assign(body(which).begin(), body(which).end());
  return r;
}

void BM_ParseDecisionResponse(benchmark::State& state) {
  // Built before the loop, so copying the body is not timed.
  const mivo::HttpResponse r = response(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto result = mivo::parse_decision_response(r);
    // Without this, an early refusal would show up as a very fast parse.
    if (!std::holds_alternative<mivo::AttributionDecision>(result)) state.SkipWithError("decision refused");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.body.size()));
}
BENCHMARK(BM_ParseDecisionResponse)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Baseline_StrictCheckAndParse(benchmark::State& state) {
  const std::string& text = body(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto checked = mivo::json_check_document(text, mivo::limits::kBackEndResponse);
    // Dereferencing needs a passed check, so body() has to keep giving strict JSON within the
    // limit.
    auto value = mivo::json_parse_value(*checked);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Baseline_StrictCheckAndParse)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

// Prints each body's reader time as a multiple of its baseline after the table.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Still prints the usual table, and on the side keeps the time of each run, keyed by benchmark
  // argument, so that reader and baseline can be paired.
  struct Collect : benchmark::ConsoleReporter {
    std::map<std::string, double> reader, baseline;
    void ReportRuns(const std::vector<Run>& runs) override {
      ConsoleReporter::ReportRuns(runs);
      for (const Run& r : runs) {
        // Skips aggregates such as mean or median, which would overwrite the measured time under
        // the same key.
        if (r.run_type != Run::RT_Iteration) continue;
        const std::string name = r.benchmark_name();
        // The text after the first slash is the key: BM_ParseDecisionResponse/1 gives 1. Both
        // benchmarks report in microseconds, so their times can be divided directly.
        const std::string arg = name.substr(name.find('/') + 1);
        if (name.starts_with("BM_ParseDecisionResponse")) reader[arg] = r.GetAdjustedRealTime();
        if (name.starts_with("BM_Baseline")) baseline[arg] = r.GetAdjustedRealTime();
      }
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& [arg, time] : reporter.reader) {
    // Looking up a missing baseline inserts 0, so a filtered-out baseline prints no ratio instead
    // of dividing by zero.
    if (reporter.baseline[arg] > 0) {
      std::printf("%s: parse_decision_response / (strict check + nlohmann parse) = %.2f\n",
                  arg == "0" ? "64 + 64 candidates" : "1 MiB body", time / reporter.baseline[arg]);
    }
  }
  benchmark::Shutdown();
  return 0;
}
