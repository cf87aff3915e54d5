// The back end's attribution decision for an installation and the candidate
// touches it weighed: the records with their member lists (read as objects or,
// without a run of trailing optional members, as arrays), the eight checks the
// library applies before it keeps a decision, the activation request body and
// answer, the writers (object form, absent optional members left out) and the
// equality rules. The library decides nothing itself: it never sorts, filters,
// deduplicates or corrects candidates and never checks a hash against content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "mivo/core/checked.h"
#include "mivo/core/platform/host/http_types.h"
#include "mivo/core/referral/claim_documents.h"
#include "mivo/core/time/utc_instant.h"
#include "mivo/core/wire/failures/api_failure.h"
#include "mivo/core/wire/json_writer.h"
#include "mivo/core/wire/checks/installation_id.h"
#include "mivo/core/wire/record.h"

namespace mivo {

struct CandidateTraceSummary {
  std::int32_t expired_count = 0;
  std::optional<std::string> latest_expired_at;
  std::int32_t future_count = 0;
  std::optional<std::string> earliest_future_at;

  static constexpr std::string_view wire_name = "CandidateTraceSummary";
  static constexpr bool wire_array_drops_trailing_optionals = true;
  static constexpr auto wire_members() {
    using wire::member;
    using wire::WhenAbsent;
    using S = CandidateTraceSummary;
    return std::tuple{member("expired_count", &S::expired_count),
                      member("latest_expired_at", &S::latest_expired_at, WhenAbsent::left_out),
                      member("future_count", &S::future_count),
                      member("earliest_future_at", &S::earliest_future_at, WhenAbsent::left_out)};
  }
  friend bool operator==(const CandidateTraceSummary&, const CandidateTraceSummary&) = default;
};

struct PostDecisionCandidateTrace {
  std::vector<Candidate> candidates;
  std::int64_t total_count = 0;
  std::int64_t omitted_count = 0;

  static constexpr std::string_view wire_name = "PostDecisionCandidateTrace";
  static constexpr bool wire_array_drops_trailing_optionals = true;
  static constexpr auto wire_members() {
    using wire::member;
    using T = PostDecisionCandidateTrace;
    return std::tuple{member("candidates", &T::candidates), member("total_count", &T::total_count),
                      member("omitted_count", &T::omitted_count)};
  }
  friend bool operator==(const PostDecisionCandidateTrace&, const PostDecisionCandidateTrace&) = default;
};

struct AttributionDecision {
  std::string installation_id;
  std::optional<std::string> parent_installation_id;
  std::string evidence;
  std::string decided_at;
  bool corrected = false;
  std::string reason;
  std::vector<Candidate> candidates;
  CandidateTraceSummary candidate_summary;
  std::string decision_hash;
  std::int32_t policy_version = 0;
  std::int32_t config_version = 0;
  std::optional<std::string> correction_of_decision_hash;
  std::optional<PostDecisionCandidateTrace> post_decision_candidate_trace;

  static constexpr std::string_view wire_name = "AttributionDecision";
  static constexpr bool wire_array_drops_trailing_optionals = true;
  static constexpr auto wire_members() {
    using wire::member;
    using wire::WhenAbsent;
    using D = AttributionDecision;
    return std::tuple{member("installation_id", &D::installation_id, InstallationIdRule{}),
                      member("parent_installation_id", &D::parent_installation_id, InstallationIdRule{}, WhenAbsent::left_out),
                      member("evidence", &D::evidence),
                      member("decided_at", &D::decided_at),
                      member("corrected", &D::corrected),
                      member("reason", &D::reason),
                      member("candidates", &D::candidates),
                      member("candidate_summary", &D::candidate_summary),
                      member("decision_hash", &D::decision_hash),
                      member("policy_version", &D::policy_version),
                      member("config_version", &D::config_version),
                      member("correction_of_decision_hash", &D::correction_of_decision_hash, WhenAbsent::left_out),
                      member("post_decision_candidate_trace", &D::post_decision_candidate_trace, WhenAbsent::left_out)};
  }
  friend bool operator==(const AttributionDecision&, const AttributionDecision&) = default;
};

// The eight checks, in order; the first failing one gives its sentence.
Checked<void> validate_attribution_decision(const AttributionDecision& decision);

// The decision read from the body (at most 1,048,576 bytes) and checked; any
// failure is the request failure "invalid_response" with the answer's status,
// not retryable.
std::variant<AttributionDecision, RequestFailure> parse_decision_response(const HttpResponse& response);

// The decoder's own result, for tests and fuzzing: the frame's texts or
// "JSON does not match its schema"; no checks.
Checked<AttributionDecision> json_decode_attribution_decision(std::string_view body);

// {"installation_id":…,"activated_at":…} with the canonical UTC text.
std::string activation_request_body(std::string_view installation_id, UtcInstant activated_at);

// Compact objects, members in declaration order, absent optional members left out.
// The decision writer has the shape of the referral status writer's hook.
Checked<void> attribution_decision_write_json(wire::JsonWriter& writer, const AttributionDecision& decision);
void attribution_decision_write_json(const AttributionDecision& decision, std::string& out);
void candidate_write_json(const Candidate& candidate, std::string& out);
void candidate_trace_summary_write_json(const CandidateTraceSummary& summary, std::string& out);
void post_decision_candidate_trace_write_json(const PostDecisionCandidateTrace& trace, std::string& out);

// The first `n` candidates of both lists are pairwise equal; the caller has found
// both lists at least `n` long. Order matters; an absent text differs from an
// empty one.
bool candidates_equal(const std::vector<Candidate>& a, const std::vector<Candidate>& b, std::size_t n);
bool attribution_decision_equal(const AttributionDecision& a, const AttributionDecision& b);

}  // namespace mivo
