// The referral status the back end reports for an installation (GET
// /v1/referral-status) with its nested documents, the binding of the cached
// status to the installation, their writers, and the reading of the policy's
// progress integers. The programme's validation of a status lives with the
// referral state; the attribution decision's writer is the programme's too and
// reaches the status writer as a hook.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "mivo/core/checked.h"
#include "mivo/core/referral/attribution_decision.h"
#include "mivo/core/wire/checks/installation_id.h"
#include "mivo/core/wire/enumerations.h"
#include "mivo/core/wire/json_writer.h"
#include "mivo/core/wire/record.h"

namespace mivo {

struct AnonymousDirectChild {
  std::string row_id;
  ActivityBucket activity_bucket = ActivityBucket::unknown;
  LifecycleState lifecycle_state = LifecycleState::active;
  EvidenceConfidence evidence_confidence = EvidenceConfidence::low;
  bool contributing = false;
  bool held = false;

  static constexpr std::string_view wire_name = "AnonymousDirectChild";
  static constexpr auto wire_members() {
    using wire::member;
    using C = AnonymousDirectChild;
    return std::tuple{member("row_id", &C::row_id),
                      member("activity_bucket", &C::activity_bucket),
                      member("lifecycle_state", &C::lifecycle_state),
                      member("evidence_confidence", &C::evidence_confidence),
                      member("contributing", &C::contributing),
                      member("held", &C::held)};
  }
  friend bool operator==(const AnonymousDirectChild&, const AnonymousDirectChild&) = default;
};

struct AnonymousDirectChildren {
  bool complete = false;
  std::vector<AnonymousDirectChild> rows;

  static constexpr std::string_view wire_name = "AnonymousDirectChildren";
  static constexpr auto wire_members() {
    return std::tuple{wire::member("complete", &AnonymousDirectChildren::complete),
                      wire::member("rows", &AnonymousDirectChildren::rows)};
  }
  friend bool operator==(const AnonymousDirectChildren&, const AnonymousDirectChildren&) = default;
};

struct PolicyCounterProgress {
  std::string key;
  std::string distinct_count;  // a decimal integer text
  std::string weighted_score;  // a decimal integer text

  static constexpr std::string_view wire_name = "PolicyCounterProgress";
  static constexpr auto wire_members() {
    using wire::member;
    return std::tuple{member("key", &PolicyCounterProgress::key),
                      member("distinct_count", &PolicyCounterProgress::distinct_count),
                      member("weighted_score", &PolicyCounterProgress::weighted_score)};
  }
  friend bool operator==(const PolicyCounterProgress&, const PolicyCounterProgress&) = default;
};

struct PolicyEvaluation {
  std::string definition_sha256;
  std::string score;  // a decimal integer text
  std::string threshold_key;
  std::string tier_key;
  std::vector<PolicyCounterProgress> counters;

  static constexpr std::string_view wire_name = "PolicyEvaluation";
  static constexpr auto wire_members() {
    using wire::member;
    using P = PolicyEvaluation;
    return std::tuple{member("definition_sha256", &P::definition_sha256), member("score", &P::score),
                      member("threshold_key", &P::threshold_key), member("tier_key", &P::tier_key),
                      member("counters", &P::counters)};
  }
  friend bool operator==(const PolicyEvaluation&, const PolicyEvaluation&) = default;
};

struct ReferralStatus {
  std::string installation_id;
  std::optional<std::string> parent_installation_id;
  std::int32_t direct_children = 0;
  std::int32_t active_direct_children = 0;
  std::int32_t required_direct_children = 0;
  QualificationState state = QualificationState::unqualified;
  std::optional<std::string> grace_deadline;
  std::int32_t policy_version = 0;
  std::int64_t state_version = 0;
  std::optional<AttributionDecision> decision;
  std::optional<AnonymousDirectChildren> anonymous_direct_children;
  std::optional<PolicyEvaluation> policy_evaluation;

  // The member list, for the readers; the writer is write_referral_status.
  static constexpr std::string_view wire_name = "ReferralStatus";
  static constexpr auto wire_members() {
    using wire::member;
    using wire::WhenAbsent;
    using S = ReferralStatus;
    return std::tuple{member("installation_id", &S::installation_id, InstallationIdRule{}),
                      member("parent_installation_id", &S::parent_installation_id, InstallationIdRule{}, WhenAbsent::left_out),
                      member("direct_children", &S::direct_children),
                      member("active_direct_children", &S::active_direct_children),
                      member("required_direct_children", &S::required_direct_children),
                      member("state", &S::state),
                      member("grace_deadline", &S::grace_deadline, WhenAbsent::left_out),
                      member("policy_version", &S::policy_version),
                      member("state_version", &S::state_version),
                      member("decision", &S::decision, WhenAbsent::left_out),
                      member("anonymous_direct_children", &S::anonymous_direct_children, wire::NullRefused{},
                             WhenAbsent::left_out),
                      member("policy_evaluation", &S::policy_evaluation, wire::NullRefused{}, WhenAbsent::left_out)};
  }
  friend bool operator==(const ReferralStatus&, const ReferralStatus&) = default;
};

// The binding of the cached referral state to the installation.
struct ReferralStateBinding {
  std::string bootstrap_generation;
  std::string installation_key_thumbprint;
  std::string installation_id;
  std::string product_family_id;
  std::string server_origin;

  static constexpr std::string_view wire_name = "ReferralStateBinding";
  static constexpr auto wire_members() {
    using wire::member;
    using B = ReferralStateBinding;
    return std::tuple{member("bootstrap_generation", &B::bootstrap_generation),
                      member("installation_key_thumbprint", &B::installation_key_thumbprint),
                      member("installation_id", &B::installation_id),
                      member("product_family_id", &B::product_family_id),
                      member("server_origin", &B::server_origin)};
  }
  friend bool operator==(const ReferralStateBinding&, const ReferralStateBinding&) = default;
};

// Writes an attribution decision as one value; the referral programme fills it.
using AttributionDecisionWriter = Checked<void> (*)(wire::JsonWriter& writer, const AttributionDecision& decision);

// Appends the status as one compact object, absent optional members left out.
// A failure of `write_decision` ends the writer and is passed up; the caller
// discards the partial buffer. Without a hook a present decision fails with
// "attribution decision writer is missing".
Checked<void> write_referral_status(const ReferralStatus& status, std::string& out,
                                    AttributionDecisionWriter write_decision = &attribution_decision_write_json);
void write_referral_state_binding(const ReferralStateBinding& binding, std::string& out);
void write_anonymous_direct_children(const AnonymousDirectChildren& page, std::string& out);
void write_policy_evaluation(const PolicyEvaluation& evaluation, std::string& out);

// A canonical decimal integer text (1 to 19 digits, no sign, no leading zero but
// "0") within 0..9,223,372,036,854,775,807: "policy progress integer is not
// canonical", "policy progress integer exceeds the supported exact range".
Checked<std::int64_t> policy_progress_integer(std::string_view text);

// The checks of an accepted status in their fixed order; the first failing one's
// sentence. The installation ID is neither compared nor re-checked here.
Checked<void> validate_referral_status(const ReferralStatus& status);

// The body read within 1,048,576 bytes, then checked; any failure is the request
// failure "invalid_response" with the answer's status, not retryable.
std::variant<ReferralStatus, RequestFailure> parse_referral_status_response(const HttpResponse& response);

// The members that must not differ between two statuses of one state version:
// everything but the page of rows and the policy evaluation.
bool referral_status_core_equal(const ReferralStatus& a, const ReferralStatus& b);
bool referral_status_equal(const ReferralStatus& a, const ReferralStatus& b);
// The first `n` entries of both lists are pairwise equal; both are at least `n` long.
bool anonymous_children_equal(const std::vector<AnonymousDirectChild>& a, const std::vector<AnonymousDirectChild>& b,
                              std::size_t n);
bool policy_evaluation_equal(const PolicyEvaluation& a, const PolicyEvaluation& b);
bool policy_counters_equal(const std::vector<PolicyCounterProgress>& a, const std::vector<PolicyCounterProgress>& b,
                           std::size_t n);

}  // namespace mivo
