#include "mivo/core/referral/referral_status.h"

#include <limits>

#include "mivo/core/wire/writer.h"

namespace mivo {

Checked<void> write_referral_status(const ReferralStatus& s, std::string& out, AttributionDecisionWriter write_decision) {
  wire::JsonWriter w(out);
  w.begin_object();
  wire::write_member(w, "installation_id", s.installation_id);
  if (s.parent_installation_id) wire::write_member(w, "parent_installation_id", *s.parent_installation_id);
  wire::write_member(w, "direct_children", s.direct_children);
  wire::write_member(w, "active_direct_children", s.active_direct_children);
  wire::write_member(w, "required_direct_children", s.required_direct_children);
  wire::write_member(w, "state", s.state);
  if (s.grace_deadline) wire::write_member(w, "grace_deadline", *s.grace_deadline);
  wire::write_member(w, "policy_version", s.policy_version);
  wire::write_member(w, "state_version", s.state_version);
  if (s.decision) {
    if (write_decision == nullptr) return Failure{"attribution decision writer is missing"};
    w.key("decision");
    if (Checked<void> c = write_decision(w, *s.decision); !c) return c;
  }
  if (s.anonymous_direct_children) wire::write_member(w, "anonymous_direct_children", *s.anonymous_direct_children);
  if (s.policy_evaluation) wire::write_member(w, "policy_evaluation", *s.policy_evaluation);
  w.end_object();
  return {};
}

void write_referral_state_binding(const ReferralStateBinding& binding, std::string& out) {
  wire::JsonWriter w(out);
  wire::write_record(w, binding);
}

void write_anonymous_direct_children(const AnonymousDirectChildren& page, std::string& out) {
  wire::JsonWriter w(out);
  wire::write_record(w, page);
}

void write_policy_evaluation(const PolicyEvaluation& evaluation, std::string& out) {
  wire::JsonWriter w(out);
  wire::write_record(w, evaluation);
}

Checked<std::int64_t> policy_progress_integer(std::string_view text) {
  static constexpr Failure kNotCanonical{"policy progress integer is not canonical"};
  if (text.empty() || text.size() > 19) return kNotCanonical;
  for (const char c : text) {
    if (c < '0' || c > '9') return kNotCanonical;
  }
  if (text[0] == '0') {
    if (text.size() == 1) return std::int64_t{0};
    return kNotCanonical;
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (const char c : text) {
    const int digit = c - '0';
    if (value > (kMax - digit) / 10) return Failure{"policy progress integer exceeds the supported exact range"};
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace mivo
