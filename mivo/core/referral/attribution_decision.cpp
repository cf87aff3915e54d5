/*
 * Turns back-end answers into attribution decisions and writes decisions back as JSON.
 * parse_decision_response works in stages, size bound, decoding and then the value checks, and a
 * failure at any stage gives the same request failure with the HTTP status. Decoding alone does
 * not run the value checks, so a caller of json_decode_attribution_decision that needs them must
 * call validate_attribution_decision itself. The writers hand the records to wire::write_record,
 * and no function here keeps state between calls.
 */
#include "mivo/core/referral/attribution_decision.h"

#include <algorithm>
#include <utility>

#include "mivo/core/json/bounded.h"
#include "mivo/core/time/timestamp.h"
#include "mivo/core/wire/decode.h"
#include "mivo/core/wire/writer.h"

namespace mivo {
namespace {

// Applied to the decision's own list and to the trace's list separately, so one valid decision can
// carry up to 128 candidates.
constexpr std::size_t kCandidateListLimit = 64;
constexpr Failure kReceiptNotPositive{"candidate receipt sequence must be positive"};

// Refusing A to F leaves one accepted spelling for each digest, so comparing hashes as plain text
// is enough.
bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// True for an empty list, so a decision without candidates passes.
bool all_receipts_positive(const std::vector<Candidate>& candidates) {
  return std::all_of(candidates.begin(), candidates.end(), [](const Candidate& c) { return c.receipt_sequence >= 1; });
}

}  // namespace

// Moving a check changes what callers see when two rules are broken: with a bad hash and a policy
// version of 0, the hash sentence is reported.
Checked<void> validate_attribution_decision(const AttributionDecision& d) {
  if (d.candidates.size() > kCandidateListLimit) return Failure{"decision candidate count must not exceed 64"};
  if (!all_receipts_positive(d.candidates)) return kReceiptNotPositive;
  if (d.candidate_summary.expired_count < 0 || d.candidate_summary.future_count < 0) {
    return Failure{"candidate summary counts must be nonnegative"};
  }
  if (!is_sha256_hex(d.decision_hash)) return Failure{"decision hash must be lowercase SHA-256 hex"};
  // The corrected hash is checked whenever it is present, whatever the corrected flag says.
  if (d.correction_of_decision_hash && !is_sha256_hex(*d.correction_of_decision_hash)) {
    return Failure{"corrected decision hash must be lowercase SHA-256 hex"};
  }
  if (d.policy_version < 1 || d.config_version < 1) return Failure{"decision versions must be positive"};
  if (!d.post_decision_candidate_trace) return {};
  const PostDecisionCandidateTrace& trace = *d.post_decision_candidate_trace;
  // The counts are not compared with the list: total_count 1 with no candidates passes.
  if (trace.candidates.size() > kCandidateListLimit || trace.total_count < 1 || trace.omitted_count < 0) {
    return Failure{"post-decision candidate trace is invalid"};
  }
  if (!all_receipts_positive(trace.candidates)) return kReceiptNotPositive;
  return {};
}

Checked<AttributionDecision> json_decode_attribution_decision(std::string_view body) {
  return wire::json_decode_document<AttributionDecision>(body, limits::kBackEndResponse);
}

std::variant<AttributionDecision, RequestFailure> parse_decision_response(const HttpResponse& response) {
  const std::string_view body(reinterpret_cast<const char*>(response.body.data()), response.body.size());
  // The size bound comes first, before a byte is looked at.
  if (body.size() > limits::kBackEndResponse) return invalid_response_failure(response.status);
  Checked<AttributionDecision> decision = json_decode_attribution_decision(body);
  // The order matters: the decision may be dereferenced only once decoding has succeeded. The
  // sentence of the failed check is dropped here, and the caller gets just the general failure.
  if (!decision || !validate_attribution_decision(*decision)) return invalid_response_failure(response.status);
  return std::move(decision).value();
}

// The ID is escaped but not checked, so a quote inside it still gives well-formed JSON.
std::string activation_request_body(std::string_view installation_id, UtcInstant activated_at) {
  std::string out;
  wire::JsonWriter w(out);
  w.begin_object();
  w.key("installation_id");
  w.string(installation_id);
  w.key("activated_at");
  w.string(format_utc_timestamp(activated_at));
  w.end_object();
  return out;
}

// Writes into the caller's open writer, so the decision can become a member value of a larger
// document.
Checked<void> attribution_decision_write_json(wire::JsonWriter& writer, const AttributionDecision& decision) {
  wire::write_record(writer, decision);
  return {};
}

void attribution_decision_write_json(const AttributionDecision& decision, std::string& out) {
  wire::JsonWriter w(out);
  wire::write_record(w, decision);
}

void candidate_write_json(const Candidate& candidate, std::string& out) {
  wire::JsonWriter w(out);
  wire::write_record(w, candidate);
}

void candidate_trace_summary_write_json(const CandidateTraceSummary& summary, std::string& out) {
  wire::JsonWriter w(out);
  wire::write_record(w, summary);
}

void post_decision_candidate_trace_write_json(const PostDecisionCandidateTrace& trace, std::string& out) {
  wire::JsonWriter w(out);
  wire::write_record(w, trace);
}

// This form of std::equal knows nothing of where b ends, so an n beyond b.size() would read past
// it.
bool candidates_equal(const std::vector<Candidate>& a, const std::vector<Candidate>& b, std::size_t n) {
  return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
}

// Each size comparison stands before its candidates_equal call, and && stops there when the sizes
// differ, which meets that function's precondition.
bool attribution_decision_equal(const AttributionDecision& a, const AttributionDecision& b) {
  const auto trace_equal = [](const std::optional<PostDecisionCandidateTrace>& x,
                              const std::optional<PostDecisionCandidateTrace>& y) {
    // Once this line and the next have passed, both traces are present and can be dereferenced.
    if (x.has_value() != y.has_value()) return false;
    if (!x) return true;
    return x->total_count == y->total_count && x->omitted_count == y->omitted_count &&
           x->candidates.size() == y->candidates.size() && candidates_equal(x->candidates, y->candidates, x->candidates.size());
  };
  return a.corrected == b.corrected && a.policy_version == b.policy_version && a.config_version == b.config_version &&
         a.installation_id == b.installation_id && a.evidence == b.evidence && a.decided_at == b.decided_at &&
         a.reason == b.reason && a.decision_hash == b.decision_hash &&
         a.parent_installation_id == b.parent_installation_id &&
         a.correction_of_decision_hash == b.correction_of_decision_hash &&
         a.candidates.size() == b.candidates.size() && candidates_equal(a.candidates, b.candidates, a.candidates.size()) &&
         a.candidate_summary == b.candidate_summary && trace_equal(a.post_decision_candidate_trace, b.post_decision_candidate_trace);
}

}  // namespace mivo
