// The back end's attribution decision for an installation, as a plain record
// with its member list so documents that carry it (the referral status) can
// read and hold it. Its checks and its writer belong to the referral programme's
// decision handling.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "mivo/core/referral/claim_documents.h"
#include "mivo/core/wire/checks/installation_id.h"
#include "mivo/core/wire/record.h"

namespace mivo {

struct CandidateTraceSummary {
  std::int32_t expired_count = 0;
  std::optional<std::string> latest_expired_at;
  std::int32_t future_count = 0;
  std::optional<std::string> earliest_future_at;

  static constexpr std::string_view wire_name = "CandidateTraceSummary";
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

}  // namespace mivo
