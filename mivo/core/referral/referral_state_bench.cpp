// Speed of reading a maximal referral state cache (100 rows, 16 counters, a
// decision with 64 + 64 candidates and long texts) through referral_state_read,
// beside the strict check plus one nlohmann-json parse of the same bytes in the
// same run; and the cost of referral_status_equal on two such statuses.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "mivo/core/json/bounded.h"
#include "mivo/core/json/json_value.h"
#include "mivo/core/referral/referral_state.h"
#include "mivo/testing/host_doubles.h"

namespace {

// The status and the binding in document() both carry this id. They have to agree, because a
// cached status of another installation is refused on reading.
const std::string kIns = "ins_fedcba9876543210fedcba9876543210";

mivo::Candidate candidate(std::int64_t receipt) {
  return mivo::Candidate{.kind = mivo::CandidateKind::code,
                         .parent_installation_id = "ins_0123456789abcdef0123456789abcdef",
                         .occurred_at = "2024-01-01T00:00:00.123Z",
                         .receipt_sequence = receipt,
                         .valid = receipt % 2 == 0,
                         .reason = std::string(200, 'r'),
                         .disposition = std::string(200, 'd')};
}

mivo::ReferralStatus maximal() {
  mivo::ReferralStatus s;
  s.installation_id = kIns;
  s.parent_installation_id = "ins_0123456789abcdef0123456789abcdef";
  // The counts agree with the page built below: 100 children for a complete page of 100 rows, and
  // 50 active, which must not exceed the 100.
  s.direct_children = 100;
  s.active_direct_children = 50;
  s.required_direct_children = 3;
  s.state = mivo::QualificationState::grace;
  s.grace_deadline = "2024-06-01T00:00:00Z";
  s.policy_version = 1;
  s.state_version = 7;
  mivo::AttributionDecision d;
  d.installation_id = kIns;
  d.parent_installation_id = "ins_0123456789abcdef0123456789abcdef";
  d.evidence = "code";
  d.decided_at = "2024-05-01T10:00:00Z";
  d.reason = std::string(1000, 'r');
  for (int i = 1; i <= 64; ++i) d.candidates.push_back(candidate(i));
  d.decision_hash = std::string(64, 'a');
  d.policy_version = 1;
  d.config_version = 1;
  d.post_decision_candidate_trace = mivo::PostDecisionCandidateTrace{.total_count = 64, .omitted_count = 0};
  // Receipts run from 101 to 164 here, so they do not repeat the 1 to 64 of the decision's own
  // candidates.
  for (int i = 1; i <= 64; ++i) d.post_decision_candidate_trace->candidates.push_back(candidate(100 + i));
  s.decision = d;
  mivo::AnonymousDirectChildren page{.complete = true};
  for (int i = 0; i < 100; ++i) {
    // The buffer holds 'c', 43 digits and the terminating zero, 45 bytes in total. For i = 7 the
    // id is 'c', 42 zeros and a 7, so zero padding keeps the length fixed and the ids unique.
    char id[45];
    std::snprintf(id, sizeof id, "c%043d", i);
    page.rows.push_back({.row_id = id, .contributing = i % 2 == 0});
  }
  s.anonymous_direct_children = page;
  mivo::PolicyEvaluation e{.definition_sha256 = std::string(64, 'e'), .score = "9223372036854775807",
                           .threshold_key = std::string(64, 't'), .tier_key = std::string(64, 'k')};
  for (int i = 0; i < 16; ++i) {
    // Keys must be sorted and unique. The two last characters run a0 to a9 for i = 0 to 9 and then
    // b0 to b5 for 10 to 15, which is ascending order at a key length of 64. The values are the
    // largest signed 64-bit integer, the top of the accepted range.
    e.counters.push_back({.key = std::string(62, 'c') + static_cast<char>('a' + i / 10) + static_cast<char>('0' + i % 10),
                          .distinct_count = "9223372036854775807", .weighted_score = "9223372036854775807"});
  }
  s.policy_evaluation = e;
  return s;
}

const std::string& document() {
  // Built once, on the first call. Both benchmarks call document() before their timed loop, so
  // building and serializing the text stay out of the measurement.
  static const std::string text = [] {
    mivo::PersistedReferralState p{.binding = {"gen-1", std::string(43, 'k'), kIns, "family", "https://api.example"},
                                   .status = maximal()};
    return *mivo::referral_state_serialize(p);
  }();
  return text;
}

void BM_ReferralStateRead(benchmark::State& state) {
  mivo::testing::MemoryDocumentStore store;
  if (!store.write(mivo::kReferralStateDocumentName, mivo::as_bytes(document()))) state.SkipWithError("store");
  for (auto _ : state) {
    auto read = mivo::referral_state_read(store);
    if (!read || !read->has_value()) state.SkipWithError("cache refused");
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_ReferralStateRead)->Unit(benchmark::kMicrosecond);

// Neither a store nor a ReferralStatus is involved here, so the gap to BM_ReferralStateRead shows
// what reading costs beyond handling the JSON itself.
void BM_Baseline_StrictCheckAndParse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto checked = mivo::json_check_document(text, mivo::kReferralStateDocumentLimit);
    auto value = mivo::json_parse_value(*checked);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_Baseline_StrictCheckAndParse)->Unit(benchmark::kMicrosecond);

void BM_ReferralStatusEqual(benchmark::State& state) {
  // Two separately built equal values are the slowest input: no early difference ends the
  // comparison, and the two do not share an address.
  const mivo::ReferralStatus a = maximal();
  const mivo::ReferralStatus b = maximal();
  for (auto _ : state) benchmark::DoNotOptimize(mivo::referral_status_equal(a, b));
}
BENCHMARK(BM_ReferralStatusEqual)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
